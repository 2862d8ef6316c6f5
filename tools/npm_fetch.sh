# Sourced by the fetch scripts: downloads npm tarballs and checks them
# against their pinned dist.integrity (SRI sha512), with a cache outside the
# repository. The same checks as scripts/bootstrap's prebuilt libraries.
#   npm_cache   folder of the cached tarballs (set by the caller)

# Checks a file against an SRI string "sha512-<base64>".
check_sri() {
  local file="$1" sri="$2" got
  got="sha512-$(openssl dgst -sha512 -binary "$file" | base64 -w0)"
  [ "$got" = "$sri" ]
}

# Downloads (or reuses from the cache) one npm tarball and prints its path.
fetch_npm() {
  local name="$1" version="$2" sri="$3"
  local base="${name##*/}"
  local file="$npm_cache/${name//\//_}-$version.tgz"
  if [ -f "$file" ] && check_sri "$file" "$sri"; then
    printf '%s\n' "$file"; return 0
  fi
  rm -f "$file"
  local url="https://registry.npmjs.org/$name/-/$base-$version.tgz"
  printf '[npm] downloading %s@%s\n' "$name" "$version" >&2
  curl -fsSL --retry 3 -o "$file.part" "$url" || { printf '[npm] download of %s failed\n' "$url" >&2; return 1; }
  if ! check_sri "$file.part" "$sri"; then
    rm -f "$file.part"
    printf '[npm] INTEGRITY MISMATCH for %s@%s\n' "$name" "$version" >&2
    return 1
  fi
  mv "$file.part" "$file"
  printf '%s\n' "$file"
}
