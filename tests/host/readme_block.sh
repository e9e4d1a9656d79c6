# Sourced by the tests that take the README's own text.
# readme_block README MARKER: the fenced block that follows the line "<!-- example: MARKER -->".
readme_block() {
  awk -v marker="<!-- example: $2 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$1"
}
