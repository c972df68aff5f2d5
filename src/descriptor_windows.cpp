// No descriptor is read or written on Windows: the platform reads and
// writes the standard handles itself (platform_windows.cpp), and greet
// serves no FastCGI connection there, so these answer failure.
#include "descriptor.h"

#include <csignal>

int descriptor_read(int /*fd*/, unsigned char* /*bytes*/, int /*size*/)
{
    return -1;
}

namespace {

volatile std::sig_atomic_t stopping = 0;

}  // namespace

void descriptor_stop()
{
    stopping = 1;
}

bool descriptor_stopped()
{
    return stopping != 0;
}

int descriptor_read_idle(int /*fd*/, unsigned char* /*bytes*/, int /*size*/)
{
    return -1;
}

int descriptor_write(int /*fd*/, const unsigned char* /*bytes*/, int /*size*/)
{
    return -1;
}
