#!/usr/bin/env bash
# CPU of the door while it waits: in local mode on a tmux terminal, at the
# welcome screen's key prompt for 10 seconds (sampled from /proc), then for the
# whole run including the closing waits (WaitSeconds 2 and 3, reached by the
# sysop's F8), from time(1), with a second key left unread through them.
# usage: bench/door_idle_cpu.sh [BUILD-DIR]   (default build)
set -euo pipefail
bin=$(cd "${1:-build}" && pwd)/veridial
dir=$(mktemp -d)
trap 'tmux -L door-bench kill-server 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/bbs"
printf '%s\r\n' 'C:\BBS\DOOR.SYS' 'Bench BBS' 'A' 'B' 'LOG' 'none' 'bbs' '312' '1' 'N' 'Y' 'x' '0,20' > "$dir/DOOR.CFG"
tck=$(getconf CLK_TCK)
# "NAME VALUE" for bench/run, when it asks for its figures.
record() { [ -z "${VERIDIAL_BENCH_RESULTS:-}" ] || echo "$1 $2" >> "$VERIDIAL_BENCH_RESULTS"; }
tmux -L door-bench -f /dev/null new-session -d -x 80 -y 25 \
  "cd $dir && /usr/bin/time -f '%U %S %e' -o $dir/time.txt $bin DOOR.CFG LOCAL; sleep 30"
wait_for() { for _ in $(seq 100); do tmux -L door-bench capture-pane -p | grep -q "$1" && return 0; sleep 0.1; done; return 1; }
wait_for 'full complete name'
tmux -L door-bench send-keys 'bench user' Enter y Enter
wait_for 'ANY KEY'
pid=$(pgrep -n -f "$bin DOOR.CFG LOCAL" | tail -1)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks); w0=$(date +%s.%N); sleep 10; t1=$(ticks); w1=$(date +%s.%N)
record local_prompt_cpu_s "$(awk -v d=$(( t1 - t0 )) -v h="$tck" 'BEGIN{print d/h}')"
record local_prompt_wall_s "$(awk -v a="$w0" -v b="$w1" 'BEGIN{print b-a}')"
echo "welcome prompt, 10 s: $(( t1 - t0 )) ticks of CPU (1 tick = 1/$tck s) = $(awk -v d=$(( t1 - t0 )) -v h=$tck 'BEGIN{printf "%.2f%%", 100*d/h/10}') of a core"
tmux -L door-bench send-keys F8 x
for _ in $(seq 200); do [ -s "$dir/time.txt" ] && break; sleep 0.1; done
read -r user sys elapsed < "$dir/time.txt"
record local_run_cpu_s "$(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}')"
record local_run_wall_s "$elapsed"
echo "whole run (incl. 10 s at the prompt and the 5 s of closing waits, a key pending): user ${user}s sys ${sys}s over ${elapsed}s"
