# Sourced by the run.sh scripts: run_rounds <rounds> <file> <command...> runs
# the command under a private X server once per round, shows its output
# without the MEASURE lines and appends everything to <file>.
run_rounds() {
  rounds=$1 file=$2
  shift 2
  i=0
  while [ "$i" -lt "$rounds" ]; do
    xvfb-run -a -s "-screen 0 1280x800x24" "$@" 2>/dev/null | tee -a "$file" | grep -v '^MEASURE'
    i=$((i + 1))
  done
}
