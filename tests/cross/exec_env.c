// Runs a program with exactly the environment entries given before "--",
// in their order and duplicates kept:
//   exec_env NAME=VALUE... -- PROGRAM [ARG...]
// The guest's busybox (its env and its shell) keeps one entry per name,
// so the kernel test gives greet a repeated CONTENT_LENGTH through this.
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int split = 1;
    while (split < argc && strcmp(argv[split], "--") != 0)
        ++split;
    if (split + 1 >= argc)
        return 127;
    argv[split] = NULL;  // ends the entries, which start at argv[1]
    execve(argv[split + 1], argv + split + 1, argv + 1);
    return 127;
}
