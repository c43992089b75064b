#!/usr/bin/env bash
# Authenticode signing of the Windows build: a throwaway CA and code-signing certificate made here;
# the packaging step configured with them signs kelvo-tray.exe before it goes into the MSI, then the
# MSI; both verify against the CA; the password never shows on a command line; the signed package
# installs, upgrades and removes under Wine. Without a certificate nothing is signed and the
# configure step says so once.
#   sign_test.sh SOURCE_DIR VERSION TRAY_EXE ASSETS_DIR
set -euo pipefail
src=$1 version=$2 tray=$3 assets=$4
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a bash "$0" "$@"
fi
fail() { echo "sign_test: FAILED: $*" >&2; exit 1; }
ok() { echo "sign_test: ok: $*"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- A CA and a code-signing certificate it issued; the key and certificate in a .pfx with a password ---
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kelvo Test CA' \
  -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout sign.key -out sign.csr -subj '/CN=Kelvo Backup Test Signing' 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext.cnf
openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out sign.pem -days 2 -extfile ext.cnf 2>/dev/null
password="pw-$RANDOM-$RANDOM-secret"
printf '%s' "$password" >password.txt
chmod 600 password.txt sign.key
openssl pkcs12 -export -inkey sign.key -in sign.pem -certfile ca.pem -out sign.pfx -passout file:password.txt
ok "CA and code-signing certificate made"

# --- The packaging step around the built program, with and without the certificate ---
mkdir stage
cp "$tray" "$assets/tray_logo.ico" "$assets/tray_logo-drk-orange120x120.png" stage/
# configure NAME VERSION [cmake options]: the packaging build in NAME; its configure output in NAME.log.
configure() {
  local name=$1 v=$2; shift 2
  cmake -S "$src/tests/packaging/signing" -B "$name" -G Ninja -DKELVO_SOURCE="$src" -DKELVO_STAGE="$work/stage" \
    -DKELVO_VERSION="$v" "$@" >"$name.log" 2>&1 || { cat "$name.log"; fail "configure $name"; }
}
configure unsigned "$version"
[[ $(grep -c 'Not signing kelvo-tray.exe or the MSI: KELVO_SIGN_PKCS12 is not set' unsigned.log) == 1 ]] \
  || fail "an unsigned build does not say so once: $(cat unsigned.log)"
cmake --build unsigned >/dev/null 2>&1 || fail "unsigned package build"
! osslsigncode verify -CAfile ca.pem -in "unsigned/kelvo-tray-$version-x64.msi" >/dev/null 2>&1 || fail "the unsigned MSI verifies"
ok "without a certificate: said once, nothing signed"

sign_options=(-DKELVO_SIGN_PKCS12="$work/sign.pfx" -DKELVO_SIGN_PASSWORD_FILE="$work/password.txt")
configure signed "$version" "${sign_options[@]}"
grep -q "kelvo-tray.exe and the MSI are signed with $work/sign.pfx" signed.log || fail "no signing message: $(cat signed.log)"
# Every command the build runs, as ps would show it: the password file's name only, never the password.
cmake --build signed -v >signed-build.log 2>&1 || { cat signed-build.log; fail "signed package build"; }
! grep -q "$password" signed-build.log || fail "the password is on a command line"
grep -q -- "-readpass $work/password.txt" signed-build.log || fail "osslsigncode did not read the password from its file"
msi="$work/signed/kelvo-tray-$version-x64.msi"
signed_exe="$work/stage/signed/kelvo-tray.exe"
for f in "$signed_exe" "$msi"; do
  out=$(osslsigncode verify -CAfile ca.pem -in "$f" 2>&1) || { echo "$out"; fail "$(basename "$f") does not verify"; }
  grep -q 'Message digest algorithm *: SHA256' <<<"$out" || fail "$(basename "$f") is not signed with SHA-256"
done
out=$(osslsigncode verify -CAfile ca.pem -in "$signed_exe" 2>&1)
grep -q 'Kelvo Backup Tray' <<<"$out" && grep -q 'https://accounts.kelvo.example/' <<<"$out" \
  || { echo "$out"; fail "the signature lacks the product name or address"; }
# A certificate from another CA does not verify it: the check above could fail.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj '/CN=Other CA' 2>/dev/null
! osslsigncode verify -CAfile other.pem -in "$msi" >/dev/null 2>&1 || fail "the MSI verifies against an unrelated CA"
# The program inside the package is the signed one.
mkdir extracted
(cd extracted && msiextract "$msi" >/dev/null)
inside=$(find extracted -name kelvo-tray.exe | head -n 1)
[[ -n $inside ]] && cmp -s "$inside" "$signed_exe" || fail "the MSI holds another kelvo-tray.exe than the signed one"
! cmp -s "$inside" "$tray" || fail "the MSI holds the unsigned program"
# (The newer package's build signs the staged program again, with another signing time.)
cp "$signed_exe" signed-kelvo-tray.exe
ok "kelvo-tray.exe and the MSI signed (SHA-256, name and address), verified against the CA; the MSI holds the signed program"

# --- The signed package installs, is upgraded by a signed newer one and removed, under Wine ---
IFS=. read -r major minor patch <<<"$version"
newer="$major.$minor.$((patch + 1))"
configure signed-newer "$newer" "${sign_options[@]}"
cmake --build signed-newer >/dev/null 2>&1 || fail "signed package build of $newer"
newer_msi="$work/signed-newer/kelvo-tray-$newer-x64.msi"
osslsigncode verify -CAfile ca.pem -in "$newer_msi" >/dev/null 2>&1 || fail "the newer MSI does not verify"
program="$WINEPREFIX/drive_c/Program Files/Kelvo Backup/Tray/kelvo-tray.exe"
run_msiexec() { wine msiexec "$@" /qn </dev/null >/dev/null 2>&1; }
# The package needs Windows 10 version 1607 or later: Wine plays Windows 10 for this test, whatever the
# prefix was left playing, and the prefix's own setting comes back at the end; a failure half-way
# leaves nothing of ours installed for the next installer test.
source "$src/tests/packaging/wine_prefix.sh"
original=$(played_windows)
trap 'rc=$?; ((rc == 0)) || leave_prefix_as_found "$original"; play_windows "$original"; rm -rf "$work"' EXIT
play_windows win10
[[ -z $(registered_versions) ]] || fail "a Kelvo Backup Tray is already installed in this prefix"
run_msiexec /i "$(winepath -w "$msi")" || fail "the signed MSI did not install"
cmp -s "$program" signed-kelvo-tray.exe || fail "the installed program is not the signed one"
[[ $(registered_versions) == "$version" ]] || fail "registered after install: [$(registered_versions)]"
run_msiexec /i "$(winepath -w "$newer_msi")" || fail "the signed newer MSI did not upgrade"
[[ $(registered_versions) == "$newer" ]] || fail "registered after upgrade: [$(registered_versions)]"
run_msiexec /x "$(winepath -w "$newer_msi")" || fail "the signed MSI did not uninstall"
[[ -z $(registered_versions) && ! -e $program ]] || fail "left after removal: [$(registered_versions)]"
ok "signed packages installed, upgraded ($version -> $newer) and removed under Wine"
