#!/usr/bin/env bash
# Builds the agent's dependencies for x86-64 Windows (mingw-w64, static,
# Release) from Debian's own source packages, for a machine without the
# shared prefix: gRPC, protobuf, Abseil, OpenSSL, libcurl, c-ares, re2,
# libyaml, spdlog, fmt, with zlib from Debian's libz-mingw-w64-dev. About 40
# minutes of an idle 2-core machine; everything runs under nice -n 19.
#
#   scripts/windows-deps.sh [STEP...]      (default: every step, in order)
#
# Work folder: $MONITOR_WINDOWS_DEPS_WORK, by default build/windows-deps in
# the checkout, holding src/ (the unpacked source packages), build/, logs/
# (one log per step and times.tsv: wall and CPU seconds per step), licenses/
# (the notices a binary built from it ships) and prefix/, which `./dev
# windows` takes in place of the shared prefix once it exists.
#
# Unlike the shared prefix, the OpenSSL built here has its compiled-in
# directories (OPENSSLDIR, ENGINESDIR, MODULESDIR) under
# C:\Program Files\monitor-client, where only administrators can write, and
# libcurl has no compiled-in CA bundle or CA path: executables built from it
# may be shipped.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
W=${MONITOR_WINDOWS_DEPS_WORK:-$root/build/windows-deps}
SRC=$W/src
BLD=$W/build
PREFIX=$W/prefix
LOGS=$W/logs
CROSS=x86_64-w64-mingw32
N="nice -n 19"
JOBS=2
# Where a service running as LocalSystem may look for OpenSSL's
# configuration, engines and providers: a folder that only administrators
# can create or change. Absolute, so that no working directory enters in.
OSSL_HOME="C:/Program Files/monitor-client/openssl"

# The Debian source packages and the upstream versions the Linux build uses.
sources=(
  "openssl 3.0."
  "c-ares 1.18.1"
  "re2 20220601"
  "abseil 20220623.1"
  "protobuf 3.21.12"
  "libyaml 0.2.5"
  "curl 7.88.1"
  "grpc 1.51.1"
  "fmtlib 9.1.0"
  "spdlog 1.10.0"
)

# What the build needs on the host. Not part of scripts/bootstrap.sh: CI uses
# the shared prefix and never runs this.
step_deps() {
  local packages=(cmake ninja-build make perl patch xz-utils dpkg-dev
    python3 python3-six unicode-data g++-mingw-w64-x86-64-posix
    libz-mingw-w64-dev protobuf-compiler binutils-mingw-w64-x86-64)
  local missing=() p sudo=""
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    "${missing[@]}" ||
    { $sudo apt-get update -q && DEBIAN_FRONTEND=noninteractive $sudo apt-get install \
      -y -q --no-install-recommends "${missing[@]}"; }
}

# apt-get with a source list of its own: every enabled "deb" entry of this
# machine's apt sources again with type "deb-src", and lists and caches in
# the work folder, so that the machine's own apt state is not touched.
APT_DIR=$W/apt
APT_OPTS=(-o Dir::Etc::sourcelist="$APT_DIR/sources.list"
  -o Dir::Etc::sourceparts="$APT_DIR/sources.list.d"
  -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)

derive_deb_src() {
  rm -rf "$APT_DIR"
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache"
  eval "$(apt-config shell ETC Dir::Etc/d LIST Dir::Etc::sourcelist/f PARTS Dir::Etc::sourceparts/d)"
  python3 - "$LIST" "$PARTS" "$APT_DIR" <<'PY'
import glob, os, re, sys

main_list, parts, out = sys.argv[1:4]
one_line = []
files = ([main_list] if os.path.isfile(main_list) else []) + sorted(glob.glob(os.path.join(parts, "*.list")))
for path in files:
    for line in open(path, encoding="utf-8"):
        if re.match(r"\s*deb\s", line):
            one_line.append(re.sub(r"^\s*deb\s", "deb-src ", line, count=1))
stanzas = []
for path in sorted(glob.glob(os.path.join(parts, "*.sources"))):
    for block in re.split(r"\n\s*\n", open(path, encoding="utf-8").read()):
        lines = [l for l in block.splitlines() if not l.lstrip().startswith("#")]
        fields = {}
        for l in lines:
            m = re.match(r"([A-Za-z-]+):\s*(.*)", l)
            if m:
                fields[m.group(1).lower()] = m.group(2)
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").lower() == "no":
            continue
        stanzas.append("\n".join(re.sub(r"^Types:.*", "Types: deb-src", l, flags=re.I) for l in lines))
open(os.path.join(out, "sources.list"), "w").write("".join(one_line))
open(os.path.join(out, "sources.list.d", "deb-src.sources"), "w").write("\n\n".join(stanzas) + "\n")
if not one_line and not stanzas:
    sys.exit("no enabled deb entry in the machine's apt sources")
PY
}

step_sources() {
  derive_deb_src
  apt-get "${APT_OPTS[@]}" update -q ||
    echo "windows-deps: some source indexes could not be fetched; going on with the rest" >&2
  rm -rf "$SRC"; mkdir -p "$SRC"; cd "$SRC"
  local entry name want version got
  for entry in "${sources[@]}"; do
    read -r name want <<<"$entry"
    # The newest version of the release whose upstream part is the one the
    # Linux build uses (Debian's security fixes come as patches on it); an
    # older one when a mirror lacks some of its files.
    got=""
    for version in $(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$name" |
      sed -n 's/^Version: //p' | sort -uVr); do
      case "${version#*:}" in "$want"*) ;; *) continue ;; esac
      if apt-get "${APT_OPTS[@]}" source -q --only-source "$name=$version"; then
        got=$version
        break
      fi
      echo "windows-deps: $name $version could not be fetched whole; trying an older one" >&2
      rm -rf "${SRC:?}/${name}_"* "${SRC:?}/${name}"-[0-9]*/
    done
    [ -n "$got" ] || { echo "no source package $name $want* to be had" >&2; return 1; }
    printf '%s\t%s\n' "$name" "$got" >>"$SRC/versions.tsv"
  done
  cat "$SRC/versions.tsv"
}

# The unpacked source tree of a source package.
src_of() {
  local d
  d=$(ls -d "$SRC/$1"-[0-9]*/ 2>/dev/null | head -n 1)
  [ -n "$d" ] || { echo "no unpacked source of $1 in $SRC" >&2; return 1; }
  echo "${d%/}"
}

toolchain() {
  cat >"$W/toolchain.cmake" <<EOF
# The project's mingw-w64 toolchain, finding libraries in the prefix too.
include("$root/cmake/mingw-w64-x86_64.cmake")
list(PREPEND CMAKE_FIND_ROOT_PATH "$PREFIX")
EOF
}

# No build path of this machine in the objects.
MAP="-ffile-prefix-map=$W=."
CMAKE_COMMON=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$W/toolchain.cmake"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_CXX_STANDARD=17
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -DCMAKE_C_FLAGS="$MAP"
  -DCMAKE_CXX_FLAGS="$MAP")

cm() { # cm NAME SRCDIR ARGS...: configure, build, install
  local name=$1 src=$2
  shift 2
  rm -rf "${BLD:?}/$name"
  cmake -S "$src" -B "$BLD/$name" "${CMAKE_COMMON[@]}" "$@"
  $N cmake --build "$BLD/$name" -j$JOBS
  cmake --install "$BLD/$name"
}

licence() { # licence NAME VERSION FILE: the notice a binary ships
  mkdir -p "$W/licenses"
  cp "$3" "$W/licenses/$1-$2-$(basename "$3")"
}

step_zlib() {
  # Debian's libz-mingw-w64-dev, copied in so that the prefix stands alone.
  mkdir -p "$PREFIX/include" "$PREFIX/lib/pkgconfig"
  cp /usr/$CROSS/include/zlib.h /usr/$CROSS/include/zconf.h "$PREFIX/include/"
  cp /usr/$CROSS/lib/libz.a "$PREFIX/lib/"
  sed 's|^prefix=.*|prefix=${pcfiledir}/../..|' /usr/$CROSS/lib/pkgconfig/zlib.pc \
    >"$PREFIX/lib/pkgconfig/zlib.pc"
  licence zlib "$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev | sed 's/[+-].*//')" \
    /usr/share/doc/libz-mingw-w64-dev/copyright
  mv "$W/licenses/zlib-"*-copyright "$W/licenses/zlib-copyright" 2>/dev/null || true
}

step_openssl() {
  local s
  s=$(src_of openssl)
  # Built inside a copy of its source, where every file is named relative
  # to it: no path of this machine enters the objects, and no prefix map is
  # needed, which OpenSSL would record with its compiler flags
  # (OpenSSL_version(OPENSSL_CFLAGS)) and so name the work folder in every
  # executable.
  rm -rf "$BLD/openssl"; mkdir -p "$BLD/openssl"
  cp -a "$s/." "$BLD/openssl/"
  cd "$BLD/openssl"
  perl ./Configure mingw64 --cross-compile-prefix=$CROSS- no-shared no-tests \
    --prefix="$PREFIX" --libdir=lib
  # Configure makes a directory given as "C:/..." relative to the prefix
  # (it is not absolute on this machine): the make variables behind the
  # compiled-in directories are set here instead.
  local dirs=(OPENSSLDIR="$OSSL_HOME/ssl" ENGINESDIR="$OSSL_HOME/engines-3"
    MODULESDIR="$OSSL_HOME/ossl-modules")
  $N make -j$JOBS "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
  licence openssl "$(basename "$s" | sed 's/^openssl-//')" "$s/LICENSE.txt"
}

step_cares() {
  local s
  s=$(src_of c-ares)
  # Debian's backport of the fix for CVE-2023-31130 names INADDRSZ, which
  # only glibc's headers define; upstream's own fix uses c-ares' NS_INADDRSZ.
  sed -i 's/\bINADDRSZ\b/NS_INADDRSZ/g' "$s/src/lib/inet_net_pton.c"
  cm cares "$s" -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
    -DCARES_BUILD_TESTS=OFF -DCARES_INSTALL=ON
  licence c-ares 1.18.1 "$s/LICENSE.md"
}

step_re2() {
  # Debian's +dfsg source drops the generated tables; they are made again as
  # Debian does, from the unicode-data package (Debian's patch to unicode.py,
  # applied when the source was unpacked, reads it from /usr/share/unicode).
  local s
  s=$(src_of re2)
  grep -q /usr/share/unicode "$s/re2/unicode.py"
  perl "$s/re2/make_perl_groups.pl" >"$s/re2/perl_groups.cc"
  python3 "$s/re2/make_unicode_casefold.py" >"$s/re2/unicode_casefold.cc"
  python3 "$s/re2/make_unicode_groups.py" >"$s/re2/unicode_groups.cc"
  cm re2 "$s" -DRE2_BUILD_TESTING=OFF
  licence re2 2022-06-01 "$s/LICENSE"
}

step_absl() {
  local s
  s=$(src_of abseil)
  cm absl "$s" -DABSL_PROPAGATE_CXX_STD=ON -DABSL_ENABLE_INSTALL=ON \
    -DABSL_BUILD_TESTING=OFF
  licence abseil 20220623.1 "$s/LICENSE"
}

step_protobuf() {
  local s
  s=$(src_of protobuf)
  cm protobuf "$s" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_BUILD_EXAMPLES=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_INSTALL=ON
  licence protobuf 3.21.12 "$s/LICENSE"
}

step_yaml() {
  local s
  s=$(src_of libyaml)
  cm yaml "$s" -DINSTALL_CMAKE_DIR=lib/cmake/yaml
  # libyaml installs no .pc from CMake; the agent finds it with pkg-config.
  # A static libyaml on Windows needs YAML_DECLARE_STATIC in its users.
  cat >"$PREFIX/lib/pkgconfig/yaml-0.1.pc" <<'PC'
prefix=${pcfiledir}/../..
libdir=${prefix}/lib
includedir=${prefix}/include
Name: LibYAML
Description: Library to parse and emit YAML
Version: 0.2.5
Cflags: -I${includedir} -DYAML_DECLARE_STATIC
Libs: -L${libdir} -lyaml
PC
  licence libyaml 0.2.5 "$s/License"
}

step_curl() {
  local s
  s=$(src_of curl)
  # No CA bundle or CA path compiled in: on Windows "/etc/ssl/certs" would be
  # a folder on the current drive that any user may create. The agent
  # names its trust itself (the ROOT store, or SSL_CERT_FILE/SSL_CERT_DIR).
  cm curl "$s" -DBUILD_CURL_EXE=OFF -DCURL_USE_OPENSSL=ON \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DENABLE_ARES=OFF -DCURL_ZLIB=ON \
    -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include" \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_USE_SCHANNEL=OFF -DENABLE_MANUAL=OFF \
    -DBUILD_LIBCURL_DOCS=OFF -DCURL_DISABLE_NTLM=ON
  licence curl 7.88.1 "$s/COPYING"
}

step_grpc() {
  local s b=$BLD/grpc
  s=$(src_of grpc)
  # CMakeLists.txt downloads the proto archives missing from the source (no
  # network is wanted here); with the code generators and tests off none is
  # needed, so an empty directory stands in for the one that is absent.
  mkdir -p "$s/third_party/opencensus-proto/src"
  # Configured once; a re-run keeps the objects already built.
  [ -f $b/build.ninja ] || cmake -S "$s" -B $b "${CMAKE_COMMON[@]}" \
    -DgRPC_INSTALL=ON -DgRPC_BUILD_TESTS=OFF \
    -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_CSHARP_EXT=OFF \
    -DgRPC_BUILD_GRPC_CPP_PLUGIN=OFF -DgRPC_BUILD_GRPC_CSHARP_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_NODE_PLUGIN=OFF -DgRPC_BUILD_GRPC_OBJECTIVE_C_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_PHP_PLUGIN=OFF -DgRPC_BUILD_GRPC_PYTHON_PLUGIN=OFF \
    -DgRPC_BUILD_GRPC_RUBY_PLUGIN=OFF \
    -DgRPC_ABSL_PROVIDER=package -DgRPC_CARES_PROVIDER=package \
    -DgRPC_PROTOBUF_PROVIDER=package -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG \
    -DgRPC_RE2_PROVIDER=package -DgRPC_SSL_PROVIDER=package \
    -DgRPC_ZLIB_PROVIDER=package -DgRPC_BENCHMARK_PROVIDER=none \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include" \
    -D_gRPC_PROTOBUF_PROTOC_EXECUTABLE=/usr/bin/protoc
  # Only what a gRPC C++ client or server with TLS needs: the "unsecure"
  # copies (a third of all objects) and the code generators' library are
  # left out ...
  $N cmake --build $b -j$JOBS --target grpc++ grpc++_alts grpc++_error_details
  # ... and stand in as empty archives, so that the install rules and the
  # imported targets of gRPCConfig.cmake still find a file for each.
  local l
  for l in grpc_unsecure grpc++_unsecure grpc_plugin_support; do
    [ -f $b/lib$l.a ] || $CROSS-ar rc $b/lib$l.a
  done
  cmake --install $b
  licence grpc 1.51.1 "$s/LICENSE"
}

step_fmt() {
  local s
  s=$(src_of fmtlib)
  cm fmt "$s" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
  licence fmtlib 9.1.0 "$s/LICENSE.rst"
}

step_spdlog() {
  local s
  s=$(src_of spdlog)
  cm spdlog "$s" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON
  licence spdlog 1.10.0 "$s/LICENSE"
}

# The compiled-in directories that matter, checked in what was built.
step_check() {
  local dirs
  dirs=$(strings "$PREFIX/lib/libcrypto.a" | grep -E '^(OPENSSLDIR|ENGINESDIR|MODULESDIR): ')
  echo "$dirs"
  [ "$(grep -c "\"$OSSL_HOME/" <<<"$dirs")" -eq 3 ] ||
    { echo "OpenSSL's directories are not under $OSSL_HOME" >&2; return 1; }
  if strings "$PREFIX/lib/libcurl.a" | grep -E '^/etc/(ssl|pki)/'; then
    echo "libcurl has a CA location compiled in" >&2
    return 1
  fi
  if grep -rl --binary-files=text -F "$W" "$PREFIX/lib" --include='*.a' | head -n 3 | grep .; then
    echo "build paths in the archives above" >&2
    return 1
  fi
  # The mark of a complete prefix: ./dev windows takes it from now on.
  mkdir -p "$PREFIX/share/monitor-client-deps"
  { echo "Built by scripts/windows-deps.sh on $(date -u +%Y-%m-%d) from Debian's source packages:"
    sed 's/^/  /' "$SRC/versions.tsv"
    echo "  zlib (libz-mingw-w64-dev) $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
    echo "Compiled-in directories:"
    sed 's/^/  /' <<<"$dirs"
  } >"$PREFIX/share/monitor-client-deps/BUILD-INFO"
}

# The whole of it is read before anything runs (bash would read the rest of a
# script that changes while it runs from the old offset).
main() {
  local steps=("$@") s start t0 t1 rc cpu wall
  [ ${#steps[@]} -eq 0 ] &&
    steps=(deps sources zlib openssl cares re2 absl protobuf yaml curl grpc fmt spdlog check)
  mkdir -p "$BLD" "$PREFIX" "$LOGS"
  # A prefix being built is not complete.
  rm -f "$PREFIX/share/monitor-client-deps/BUILD-INFO"
  toolchain
  export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=
  for s in "${steps[@]}"; do
    declare -F "step_$s" >/dev/null || { echo "windows-deps: no step $s" >&2; exit 2; }
    start=$(date +%s)
    echo "== $s: start $(date +%T)"
    t0=$(cut -d' ' -f16,17 /proc/$$/stat)
    set +e
    ( set -e; "step_$s" ) >"$LOGS/$s.log" 2>&1
    rc=$?
    set -e
    t1=$(cut -d' ' -f16,17 /proc/$$/stat)
    # CPU seconds (user+sys) of the step, from this shell's reaped children.
    cpu=$(( (${t1% *} + ${t1#* } - ${t0% *} - ${t0#* }) / $(getconf CLK_TCK) ))
    wall=$(($(date +%s) - start))
    if [ $rc -eq 0 ]; then
      printf '%s\t%s\t%s\tok\n' "$s" $wall $cpu >>"$LOGS/times.tsv"
      echo "== $s: ok in $wall s wall, $cpu s CPU"
    else
      printf '%s\t%s\t%s\tFAILED\n' "$s" $wall $cpu >>"$LOGS/times.tsv"
      echo "== $s: FAILED after $wall s (see $LOGS/$s.log)"
      tail -n 30 "$LOGS/$s.log"
      exit 1
    fi
  done
  echo "prefix: $PREFIX"
}
main "$@"
exit
