# Per-request cost of the worked example against the no-libc limit, as bars on a
# logarithmic scale. gnuplot -e "data='chart.tsv'; out='results.svg'" chart.gp
set terminal svg size 800,420 dynamic enhanced font "sans,12" background "white"
set output out
set title "Worked example: cost per request against the no-libc limit (1 = limit)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 10
set yrange [0.5:*]
set ytics nomirror
set grid ytics
set ylabel "times the limit (log scale)"
set key top left
set datafile separator "\t"
plot data using 2:xtic(1) title "wall time" lc rgb "#4e79a7", \
     ''   using 3 title "instructions" lc rgb "#f28e2b", \
     ''   using 4 title "peak RSS" lc rgb "#59a14f"
