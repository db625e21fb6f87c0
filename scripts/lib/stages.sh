# The stage runner of scripts/test.sh, which sources it: the stages' shared
# state, the helpers a stage uses, the run of the stages in order and the summary
# printed after them.
#
# A stage is a function stage_NAME, run in a subshell under `set -e`: any failing
# command fails it. It passes by returning 0; `not_run REASON` ends it as a stage
# that cannot run on this machine. `share NAME VALUE` hands a value to the stages
# after it.
share() { printf '%s=%q\n' "$1" "$2" >>"$state/env"; }
not_run() { printf '%s' "$*" >"$state/not_run"; return 77; }
# The Windows and 32-bit checks, for the closing line: `check ran|failed|not-run
# NAME [DETAIL OR REASON]`.
check() { printf '%s\t%s\t%s\n' "$1" "$2" "${3:-}" >>"$state/checks"; }

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
: >"$state/env"
: >"$state/checks"
: >"$state/stages"

duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# False, saying so, when a NAME is not one of the array `stages` ("NAME|title").  NAME...
stages_known() {
  local name
  for name in "$@"; do
    if ! printf '%s\n' "${stages[@]}" | grep -q "^$name|"; then
      echo "no stage '$name'; the stages: $(printf '%s\n' "${stages[@]}" | cut -d'|' -f1 | tr '\n' ' ')" >&2
      return 1
    fi
  done
}

# Runs the stages of the array `stages` in order, each stage_NAME in a subshell
# under `set -e`, until one fails; with NAMEs, only those stages. Sets
# failed_stage (empty when none failed) and total (seconds). Call it as a command
# of its own: in a condition (`if`, `||`) the shell would ignore `set -e` inside
# the stages.  [NAME...]
run_stages() {
  local entry name title start rc secs result
  failed_stage=""
  total_start=$(date +%s)
  for entry in "${stages[@]}"; do
    name=${entry%%|*}
    title=${entry#*|}
    [ $# -eq 0 ] || [[ " $* " == *" $name "* ]] || continue
    if [ -n "$failed_stage" ]; then
      printf '%s\t%s\t%s\n' "$title" "not run: stage '$failed_stage' failed" "" >>"$state/stages"
      continue
    fi
    echo "== $title"
    rm -f "$state/not_run"
    start=$(date +%s)
    ( set -e; . "$state/env"; "stage_$name" )
    rc=$?
    secs=$(($(date +%s) - start))
    case $rc in
      0) result="passed" ;;
      77) result="not run: $(cat "$state/not_run")" ;;
      *) result="FAILED (status $rc)"; failed_stage=$name ;;
    esac
    . "$state/env"
    printf '%s\t%s\t%s\n' "$title" "$result" "$(duration $secs)" >>"$state/stages"
    echo "== $title: $result, $(duration $secs)"
  done
  total=$(($(date +%s) - total_start))
}

# The table of the stages and one line: which Windows and 32-bit checks ran,
# which failed, which did not run (grouped by the reason), and what this machine is.
stages_summary() {
  echo
  echo "== stages"
  while IFS=$'\t' read -r title result time; do
    printf '  %-66s %8s  %s\n' "$title" "$time" "$result"
  done <"$state/stages"
  printf '  %-66s %8s\n' "total" "$(duration $total)"

  listed() {  # KIND [REASON]: the checks of that kind (and reason), with their details
    local kind=$1 reason=${2-} k name detail list="" sep=""
    while IFS=$'\t' read -r k name detail; do
      [ "$k" = "$kind" ] || continue
      if [ $# -ge 2 ]; then
        [ "$detail" = "$reason" ] || continue
        detail=""
      fi
      list="$list$sep$name${detail:+ ($detail)}"
      sep="; "
    done <"$state/checks"
    printf '%s' "$list"
  }
  case ${runs_32bit:-} in
    1) machine="32-bit programs run here" ;;
    0) machine=$no_32bit_reason ;;
    *) machine="not known whether 32-bit programs run here" ;;
  esac
  line="Windows and 32-bit checks [$machine]. Ran: $(listed ran)"
  [ -n "$(listed failed)" ] && line="$line. FAILED: $(listed failed)"
  while IFS= read -r reason; do
    [ -n "$reason" ] && line="$line. Could not run, $reason: $(listed not-run "$reason")"
  done < <(awk -F'\t' '$1 == "not-run" { print $3 }' "$state/checks" | awk '!seen[$0]++')
  [ -n "$(listed not-needed)" ] && line="$line. Not needed here: $(listed not-needed)"
  [ -n "$failed_stage" ] && line="$line. Not reached: the stages after '$failed_stage', which failed"
  echo
  echo "$line."
}
