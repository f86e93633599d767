# Sourced by the benchmark scripts: the lines that end each of them, one per target.
#
# kelpa_target FIGURE VALUE OP LIMIT [UNIT]: prints
#   target: FIGURE = VALUE UNIT (target OP LIMIT UNIT): met
# or "NOT met"; OP is <= or >=. A VALUE that is no number (a figure that could not be measured) is
# not met.
kelpa_target() {
    awk -v figure="$1" -v value="$2" -v op="$3" -v limit="$4" -v unit="${5:-}" 'BEGIN {
        number = (value ~ /^-?[0-9]+(\.[0-9]+)?$/)
        met = number && ((op == "<=") ? (value + 0 <= limit + 0) : (value + 0 >= limit + 0))
        printf "target: %s = %s%s (target %s %s%s): %s\n", figure, value, unit, op, limit, unit, met ? "met" : "NOT met"
    }'
}
