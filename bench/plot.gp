# Pictures of a zorv-bench run. Called by scripts/bench.sh with
#   gnuplot -e "data='DIR'; img='DIR'" bench/plot.gp
# DIR/sweep_<impl>_m<mode>_d<delay>.dat hold "loss% goodput ceiling" rows;
# DIR/series.txt holds "impl t nRate ceiling_MBps goodput_MBps" rows.
set terminal pngcairo size 1400,560 font ",11" noenhanced
set output img.'/sweep.png'
set multiplot layout 1,2 title "Goodput against loss on the simulated link: ZORV (solid) beside usrsctp (dashed)"
set grid
set key bottom left box opaque
set xlabel "loss each way (%)"
set ylabel "goodput (MB/s)"
set logscale y
set yrange [0.01:*]
set xrange [-0.5:20.5]
delays = "0 10 50"
colors = "#1f77b4 #2ca02c #d62728"
do for [m in "2 0"] {
    set title sprintf("session mode %s", m)
    plot for [i=1:3] sprintf("%s/sweep_zorv_m%s_d%s.dat", data, m, word(delays, i)) \
            using 1:2 with linespoints lw 2 pt 7 lc rgb word(colors, i) \
            title sprintf("zorv, delay %s ms", word(delays, i)), \
         for [i=1:3] sprintf("%s/sweep_usrsctp_m%s_d%s.dat", data, m, word(delays, i)) \
            using 1:2 with linespoints lw 2 dt 2 pt 6 lc rgb word(colors, i) \
            title sprintf("usrsctp, delay %s ms", word(delays, i))
}
unset multiplot

set output img.'/nrate.png'
set terminal pngcairo size 1100,560 font ",11" noenhanced
unset logscale y
# Headroom above the highest line on each axis.
stats data.'/series.txt' using 4 name "CEIL" nooutput
stats data.'/series.txt' using 5 name "GOOD" nooutput
stats data.'/series.txt' using 3 name "RATE" nooutput
set yrange [0:1.2 * (CEIL_max > GOOD_max ? CEIL_max : GOOD_max)]
set xrange [*:*]
set title sprintf("One ZORV transfer over time (%s)", label)
set xlabel "time since the first write (s)"
set ylabel "MB/s"
set y2label "nRate (segments/s)"
set y2tics
set ytics nomirror
set y2range [0:1.2 * RATE_max]
set key outside top center horizontal
plot data.'/series.txt' using 2:5 with lines lw 2 lc rgb "#1f77b4" title "goodput (0.2 s windows)", \
     '' using 2:4 with lines lw 2 dt 2 lc rgb "#d62728" title "ceiling: budget x 1280 B", \
     '' using 2:3 axes x1y2 with lines lw 1 lc rgb "#7f7f7f" title "nRate (right axis)"
