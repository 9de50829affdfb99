#!/usr/bin/env bash
# Fails, naming each file, when a C++ file of the repository does not match
# .clang-format. `cmake --build <build folder> --target format` mends them.
set -euo pipefail
cd "$(dirname "$0")/.."

format="$(command -v clang-format || command -v clang-format-14 || true)"
if [[ -z "$format" ]]; then
  echo "clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
unformatted=()
for file in "${sources[@]}"; do
  "$format" --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if ((${#unformatted[@]} > 0)); then
  echo "these files do not match .clang-format (cmake --build <build folder> --target format):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: ${#sources[@]} files match .clang-format"
