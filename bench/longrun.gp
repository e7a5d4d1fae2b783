# The longrun picture. Called by scripts/longrun.sh with
#   gnuplot -e "data='FILE'; img='DIR'; seconds=N" bench/longrun.gp
# FILE holds "impl loss t nRate ceiling_MBps goodput_MBps" rows; impl is
# zorv-sim, zorv-netns, tcp-netns, or zorv-netns-send (the sender's budget).
set terminal pngcairo size 1500,900 font ",10" noenhanced
set output img.'/longrun.png'
set multiplot layout 2,3 title sprintf("Goodput over %d s under steady random loss (1 s windows): ZORV over the simulated link, ZORV over UDP and kernel TCP between two network namespaces (loss from nftables)", seconds)
set grid
set logscale y
set yrange [0.01:*]
set xrange [0:seconds]
set xlabel "time (s)"
set ylabel "goodput (MB/s)"
set key top right box opaque
losses = "0.5 1 2 5 10"
sel(impl, l, col) = (strcol(1) eq impl && abs($2 - l) < 1e-9) ? column(col) : NaN
do for [i=1:5] {
    l = real(word(losses, i))
    set title sprintf("%s %% loss each way", word(losses, i))
    plot data using 3:(sel("zorv-sim", l, 6)) with lines lw 2 lc rgb "#1f77b4" title "zorv, simulated link", \
         data using 3:(sel("zorv-netns", l, 6)) with lines lw 2 lc rgb "#2ca02c" title "zorv over UDP, netns", \
         data using 3:(sel("tcp-netns", l, 6)) with lines lw 2 lc rgb "#d62728" title "kernel TCP, netns"
}
set title "ZORV nRate: simulated link (solid), over UDP (dashed)"
set ylabel "nRate"
set yrange [10:*]
set key bottom left box opaque
colors = "#1f77b4 #2ca02c #ff7f0e #9467bd #d62728"
plot for [i=1:5] data using 3:(sel("zorv-sim", real(word(losses, i)), 4)) with lines lw 2 \
        lc rgb word(colors, i) title sprintf("%s %%", word(losses, i)), \
     for [i=1:5] data using 3:(sel("zorv-netns-send", real(word(losses, i)), 4)) with lines lw 1 dt 2 \
        lc rgb word(colors, i) notitle
unset multiplot
