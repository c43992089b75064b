#!/usr/bin/env bash
# The Windows installer under Wine, as an IT department uses it: the package's tables; a refused
# install on a Windows too old; a silent install with its files, start-at-logon value, Start-menu
# shortcut and data folder holding a complete agent.conf with the API address and enrollment token
# given as properties (and that token in no log and no command line); a bad address refused and
# rolled back; the installed tray starting from there, showing its icon and closing on WM_CLOSE; a
# newer version replacing it as one product and keeping the settings; the same version rebuilt
# replacing it too, with new settings; an older version refused; a silent removal that keeps the
# data folder; an upgrade while the tray runs, which quits it through the machine's quit signal without
# asking for a reboot.
#   msi_test.sh MSI VERSION WIXL WXS FINISH_CMAKE TRAY_EXE ASSETS_DIR TRAY_LAUNCHER_EXE
set -euo pipefail
msi=$1 version=$2 wixl=$3 wxs=$4 finish=$5 tray=$6 assets=$7 launcher=$8
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s '-screen 0 1280x800x24' bash "$0" "$@"
fi

fail() {
  echo "msi_test: FAILED: $*" >&2
  # What the program said on the way, for a failure seen only in a CI log.
  local log
  for log in "${data_dir:-}/setup.log" "${data_dir:-}/logs/tray.log"; do
    [[ -f $log ]] && { echo "--- last lines of $log:" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}
ok() { echo "msi_test: ok: $*"; }
work=$(mktemp -d)
source "$(dirname "$0")/wine_prefix.sh"
original=$(played_windows)
# A failure half-way leaves the prefix as it was found, for the next installer test.
trap 'rc=$?; ((rc == 0)) || leave_prefix_as_found "$original"; play_windows "$original"; rm -rf "$work"' EXIT
# No Linux menu entries for the Start-menu shortcut: this prefix is a test machine.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"

drive_c="$WINEPREFIX/drive_c"
program_dir="$drive_c/Program Files/Kelvo Backup/Tray"
data_dir="$drive_c/ProgramData/KelvoBackup"
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
win_exe='C:\Program Files\Kelvo Backup\Tray\kelvo-tray.exe'

# msiexec NAME ARGS...: runs it silently with a verbose log in $work/NAME.log; prints its exit code.
msiexec() {
  local name=$1; shift
  local rc=0
  wine msiexec "$@" /qn /l*v "$(winepath -w "$work/$name.log")" </dev/null >/dev/null 2>&1 || rc=$?
  echo "$rc"
}
# The installer's log is UTF-16 on Windows and may be on Wine: read it as text either way.
log_text() {
  if grep -qaP '\x00' "$work/$1.log"; then iconv -f UTF-16 -t UTF-8 "$work/$1.log"; else cat "$work/$1.log"; fi
}
# log_leaks NAME SECRET: the log's lines holding SECRET, apart from the two kinds Wine's installer writes
# and Windows leaves out for a hidden property (MsiHiddenProperties: "the installer does not write it
# to the log"): Wine ignores that property, dumping every property at the end and the data of each
# registry value it writes. Any other line (a command line, a custom action's data) is a leak on both.
log_leaks() {
  log_text "$1" | tr -d '\r' | grep -F -- "$2" \
    | grep -vE '^Property\([SC]\): ENROLLMENT_TOKEN = ' \
    | grep -vF 'Key: HKEY_LOCAL_MACHINE\SOFTWARE\Kelvo Backup\Installer, Name: enrollment_token, Value: ' || true
}
conf_value() { sed -n "s/^$2: *//p" "$1" | tr -d '"'; }
table() { msiinfo export "$1" "$2" | tail -n +4 | tr -d '\r'; }
settings_key='HKLM\SOFTWARE\Kelvo Backup\Installer'
# build_msi VERSION OUT: the package of VERSION from the same files, as the build makes it.
build_msi() {
  local dir="$work/build-$1-$RANDOM"
  mkdir "$dir"
  cp "$tray" "$assets/tray_logo.ico" "$assets/tray_logo-drk-orange120x120.png" "$dir/"
  # wixl takes the files' names relative to the folder it runs in.
  (cd "$dir" && "$wixl" -a x64 -D Version="$1" -D TrayExe=kelvo-tray.exe -D IconFile=tray_logo.ico \
    -D LogoPng=tray_logo-drk-orange120x120.png -o "$2" "$wxs" 2>/dev/null) || fail "wixl failed for $1"
  cmake -DMSI="$2" -DEXE="$dir/kelvo-tray.exe" -DMSIBUILD="$(command -v msibuild)" -DMSIINFO="$(command -v msiinfo)" \
    -P "$finish" >/dev/null || fail "finishing the package of $1 failed"
}
# Every command line of a Wine process while `msiexec` runs, sampled into $work/NAME.ps.
watch_commands() {
  local out="$work/$1.ps"
  ( while :; do ps -eo args= >>"$out" 2>/dev/null; sleep 0.05; done ) &
  watcher=$!
}
stop_watching() { kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null || true; }
has_row() { # TABLE-TEXT ROW (tab-separated, exact line)
  grep -qxF "$2" <<<"$1" || fail "row missing: $(tr '\t' '|' <<<"$2")"
}

# --- A clean machine: nothing left from an earlier run ---
registered_products | while read -r code _; do wine msiexec /x "$code" /qn </dev/null >/dev/null 2>&1 || true; done
rm -rf "$data_dir" "$program_dir"
[[ -z $(registered_versions) ]] || fail "an earlier Kelvo Backup Tray is still registered"

# --- The package's tables ---
props=$(table "$msi" Property)
has_row "$props" $'ProductName\tKelvo Backup Tray'
has_row "$props" $'Manufacturer\tKelvo Backup'
has_row "$props" $'ProductVersion\t'"$version"
has_row "$props" $'UpgradeCode\t{AD74704D-931F-480A-8298-B75F9C9D9B1C}'
has_row "$props" $'ALLUSERS\t1'
has_row "$props" $'DISABLEADVTSHORTCUTS\t1'
has_row "$props" $'ARPPRODUCTICON\tKelvoTray.ico'
conditions=$(table "$msi" LaunchCondition)
has_row "$conditions" $'Installed OR KELVOWINDOWSBUILD >= 14393\tKelvo Backup Tray needs Windows 10 version 1607 or later.'
has_row "$conditions" $'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Kelvo Backup Tray is already installed.'
has_row "$(table "$msi" RegLocator)" $'WindowsBuildNumber\t2\tSOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\tCurrentBuildNumber\t18'
has_row "$(table "$msi" AppSearch)" $'KELVOWINDOWSBUILD\tWindowsBuildNumber'
upgrades=$(table "$msi" Upgrade)
# Older versions are found and removed (maximum exclusive); newer ones only detected (minimum exclusive).
# 513: the maximum inclusive (512), so a rebuild of the same version replaces the installed one.
has_row "$upgrades" $'{AD74704D-931F-480A-8298-B75F9C9D9B1C}\t\t'"$version"$'\t\t513\t\tWIX_UPGRADE_DETECTED'
has_row "$upgrades" $'{AD74704D-931F-480A-8298-B75F9C9D9B1C}\t'"$version"$'\t\t\t2\t\tWIX_DOWNGRADE_DETECTED'
# 3090 = an installed executable (18), deferred (1024), not impersonated (2048), exit status checked.
has_row "$(table "$msi" CustomAction)" $'PrepareDataFolder\t3090\tKelvoTrayExe\t--machine-setup\t'
sequence=$(table "$msi" InstallExecuteSequence)
seq_of() { awk -F'\t' -v a="$1" '$1 == a { print $3 }' <<<"$sequence"; }
# The trays quit first, as SYSTEM; then the older version goes, in the same script, before anything is installed.
(( $(seq_of InstallInitialize) < $(seq_of QuitRunningTrays) && $(seq_of QuitRunningTrays) < $(seq_of RemoveExistingProducts) \
   && $(seq_of RemoveExistingProducts) < $(seq_of InstallFiles) )) \
  || fail "the trays do not quit, or the older version is not removed, before anything is installed"
(( $(seq_of InstallFiles) < $(seq_of StartTraysAgain) && $(seq_of StartTraysAgain) < $(seq_of InstallFinalize) )) \
  || fail "the trays are not started again after the files are in place"
# 3154 = 3090 with its exit status ignored (64): a tray that does not quit must not fail the upgrade.
actions=$(table "$msi" CustomAction)
has_row "$actions" $'QuitRunningTrays\t3154\tKelvoTrayExe\t--quit-all\t'
has_row "$actions" $'StartTraysAgain\t3154\tKelvoTrayExe\t--start-in-sessions\t'
has_row "$sequence" $'QuitRunningTrays\tInstalled OR WIX_UPGRADE_DETECTED\t'"$(seq_of QuitRunningTrays)"
has_row "$sequence" $'StartTraysAgain\tNOT (REMOVE~="ALL") AND (WIX_UPGRADE_DETECTED OR Installed)\t'"$(seq_of StartTraysAgain)"
(( $(seq_of InstallFiles) < $(seq_of PrepareDataFolder) && $(seq_of PrepareDataFolder) < $(seq_of InstallFinalize) )) \
  || fail "the data folder step does not run deferred after InstallFiles"
(( $(seq_of WriteRegistryValues) < $(seq_of PrepareDataFolder) )) || fail "the data folder step runs before the settings are written"
has_row "$sequence" $'PrepareDataFolder\tNOT (REMOVE~="ALL")\t'"$(seq_of PrepareDataFolder)"
has_row "$(table "$msi" Registry)" "$(printf 'regD3D5560EECACBBC1B04FECA8786D14E4\t2\tSoftware\\Microsoft\\Windows\\CurrentVersion\\Run\tKelvoBackupTray\t"[#KelvoTrayExe]"\tStartAtLogon')"
# Not advertised (its target is the file), so no icon of its own to match the target's extension (ICE50):
# Explorer shows the executable's.
shortcut_row=$(grep -P '^StartMenuShortcut\t' <<<"$(table "$msi" Shortcut)") || fail "no Start-menu shortcut row"
IFS=$'\t' read -r -a sc <<<"$shortcut_row"
[[ ${sc[1]} == ProgramMenuFolder && ${sc[2]} == 'Kelvo Backup Tray' && ${sc[3]} == TrayProgram && ${sc[4]} == '[#KelvoTrayExe]' ]] \
  || fail "shortcut row: $shortcut_row"
[[ -z $(cut -f9 <<<"$shortcut_row") ]] || fail "the shortcut has an icon of its own: $shortcut_row"
# kelvo-tray.exe is versioned (its version resource: the project version, US English), so no hash row.
has_row "$(table "$msi" File | cut -f1,3,5,6)" $'KelvoTrayExe\tkelvo-tray.exe\t'"$version"$'.0\t1033'
! cut -f1 <<<"$(table "$msi" MsiFileHash)" | grep -qx KelvoTrayExe || fail "an MsiFileHash row for the versioned kelvo-tray.exe"
# The installer's settings: hidden from the log, passed to the elevated side, each written only when
# given, into a key SYSTEM and Administrators alone may open; a wrong scheme stops the install early.
has_row "$props" $'MsiHiddenProperties\tENROLLMENT_TOKEN'
secure=$(awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }' <<<"$props")
for p in API_BASE_URL ENROLLMENT_TOKEN WIX_UPGRADE_DETECTED WIX_DOWNGRADE_DETECTED; do
  [[ ";$secure;" == *";$p;"* ]] || fail "$p is not in SecureCustomProperties [$secure]"
done
components=$(table "$msi" Component)
has_row "$(cut -f1,5,6 <<<"$components")" $'InstallSettingsAddress\tAPI_BASE_URL\tSettingsAddress'
has_row "$(cut -f1,5,6 <<<"$components")" $'InstallSettingsToken\tENROLLMENT_TOKEN\tSettingsToken'
registry=$(table "$msi" Registry)
has_row "$registry" $'SettingsAddress\t2\tSOFTWARE\\Kelvo Backup\\Installer\tapi_base_url\t[API_BASE_URL]\tInstallSettingsAddress'
has_row "$registry" $'SettingsToken\t2\tSOFTWARE\\Kelvo Backup\\Installer\tenrollment_token\t[ENROLLMENT_TOKEN]\tInstallSettingsToken'
locks=$(table "$msi" MsiLockPermissionsEx)
has_row "$locks" $'LockSettingsAddress\tSettingsAddress\tRegistry\tO:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)\t'
has_row "$locks" $'LockSettingsToken\tSettingsToken\tRegistry\tO:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)\t'
[[ $(wc -l <<<"$locks") == 2 ]] || fail "other locks: $locks"
actions=$(table "$msi" CustomAction)
has_row "$actions" $'RefuseBadApiAddress\t19\t\tAPI_BASE_URL must be an http:// or https:// address.\t'
has_row "$sequence" $'RefuseBadApiAddress\tAPI_BASE_URL AND NOT (API_BASE_URL << "https://" OR API_BASE_URL << "http://")\t'"$(seq_of RefuseBadApiAddress)"
(( $(seq_of RefuseBadApiAddress) < $(seq_of InstallInitialize) )) || fail "the address check runs after changes began"
# No custom action hands a property over on a command line.
! grep -q '\[ENROLLMENT_TOKEN\]\|\[API_BASE_URL\]' <<<"$actions" || fail "a custom action takes the settings: $actions"
directories=$(table "$msi" Directory)
has_row "$directories" $'KelvoBackupFolder\tProgramFiles64Folder\tKelvo Backup'
has_row "$directories" $'INSTALLDIR\tKelvoBackupFolder\tTray'
has_row "$directories" $'AssetsFolder\tINSTALLDIR\tassets'
# Every component is a 64-bit one (attribute 256), so the Run value lands in the 64-bit registry.
while IFS=$'\t' read -r component _ _ attributes _; do
  (( attributes & 256 )) || fail "component $component is not 64-bit"
done < <(table "$msi" Component)
msiinfo suminfo "$msi" | grep -qx 'Template: x64;1033' || fail "the package is not an x64 package"
ok "tables"

# --- A Windows older than 10 version 1607 is refused, with the message ---
# Wine plays the Windows version it is told to (build number, version functions and all); the
# prefix's own setting comes back at the end.
play_windows win81
[[ $(windows_build) == 9600 ]] || fail "Wine does not play Windows 8.1"
rc=$(msiexec old-windows /i "$(winepath -w "$msi")")
[[ $rc != 0 ]] || fail "installed on Windows 8.1"
# Wine's installer does not write a launch condition's message to the log (Windows does); the
# message is checked in the table above, and here that this condition is the one that stopped it.
log_text old-windows | grep -q '^Property(S): KELVOWINDOWSBUILD = 9600' || fail "the build number was not found"
log_text old-windows | grep -qE 'Action ended [0-9:]+: LaunchConditions\. Return value [03]\.' || fail "not stopped by the launch conditions"
[[ ! -e "$program_dir" && -z $(registered_versions) ]] || fail "something was installed on an old Windows"
ok "refused on Windows 8.1 (exit $rc)"
play_windows win10
(( $(windows_build) >= 14393 )) || fail "Wine does not play Windows 10 1607 or later"

# --- A bad API address fails the install and leaves nothing: the scheme before anything changes, the
# rest in the elevated step, whose failure rolls the install back ---
for bad in 'ftp://api.provider.test/api' 'https://user@api.provider.test/api'; do
  rc=$(msiexec bad-address /i "$(winepath -w "$msi")" "API_BASE_URL=$bad" ENROLLMENT_TOKEN=tok-bad-address)
  [[ $rc != 0 ]] || fail "installed with API_BASE_URL=$bad"
  [[ ! -e "$program_dir/kelvo-tray.exe" && -z $(registered_versions) ]] || fail "API_BASE_URL=$bad left an installation"
  ! reg_query "$settings_key" | grep -q 'REG_SZ' || fail "API_BASE_URL=$bad left the settings in the registry"
  [[ ! -e $data_dir/agent.conf ]] || ! grep -q 'tok-bad-address' "$data_dir/agent.conf" || fail "API_BASE_URL=$bad reached agent.conf"
  [[ -z $(log_leaks bad-address tok-bad-address) ]] || fail "the token is in the log of the refused install: $(log_leaks bad-address tok-bad-address)"
  ok "API_BASE_URL=$bad refused (exit $rc), nothing left"
done
grep -q 'machineSetup: API_BASE_URL "https://user@api.provider.test/api" has no plain host name' "$data_dir/setup.log" \
  || fail "the elevated step did not say why it refused the address"
rm -rf "$data_dir"

# --- Silent install, with the settings an IT department gives ---
api='https://api.provider.test/modules/addons/cloudstorage/api'
token='tok-7f3c9a1e5b2d4c6e8a0f'
watch_commands install
rc=$(msiexec install /i "$(winepath -w "$msi")" "API_BASE_URL=$api" "ENROLLMENT_TOKEN=$token")
stop_watching
[[ $rc == 0 ]] || { log_text install | tail -n 40; fail "install ended with $rc"; }
[[ -z $(log_leaks install "$token") ]] || fail "the token is in the installer's log: $(log_leaks install "$token")"
grep -q -- '--machine-setup' "$work/install.ps" && caught=yes || caught=no
# msiexec's own line holds what the administrator typed, and so do Wine's launchers of it (a line read
# while Wine rewrites a launcher's arguments may lack the program's name, not the typed properties); no
# process the package starts holds the token.
held=$(grep -v 'msiexec' "$work/install.ps" | grep -vF -- "API_BASE_URL=$api ENROLLMENT_TOKEN=$token" \
  | grep -F -- "$token" | sort -u || true)
[[ -z $held ]] || fail "a command line holds the token: $held"
! reg_query "$settings_key" | grep -q 'REG_SZ' || fail "the settings were left in the registry"
cmp -s "$tray" "$program_dir/kelvo-tray.exe" || fail "kelvo-tray.exe not installed"
cmp -s "$assets/tray_logo.ico" "$program_dir/tray_logo.ico" || fail "tray_logo.ico not installed"
cmp -s "$assets/tray_logo-drk-orange120x120.png" "$program_dir/tray_logo-drk-orange120x120.png" || fail "the PNG logo not installed"
cmp -s "$assets/tray_logo-drk-orange120x120.png" "$program_dir/assets/tray_logo-drk-orange120x120.png" || fail "assets\\ logo not installed"
run_value=$(reg_query "$run_key" /v KelvoBackupTray | awk -F'REG_SZ[ \t]+' '/KelvoBackupTray/ { print $2 }')
[[ $run_value == "\"$win_exe\"" ]] || fail "Run value is [$run_value]"
# The Start menu the installer chose: the all-users one on Windows (ALLUSERS=1); Wine's installer
# resolves ProgramMenuFolder to the user's own Start menu instead.
menu=$(log_text install | tr -d '\r' | sed -n 's/^Property(S): ProgramMenuFolder = //p' | tail -n 1)
[[ -n $menu ]] || fail "no ProgramMenuFolder in the installer's log"
shortcut="$(winepath -u "$menu")/Kelvo Backup Tray.lnk"
[[ -s $shortcut ]] || fail "no Start-menu shortcut in $menu"
grep -qa 'kelvo-tray.exe' "$shortcut" || fail "the shortcut does not lead to kelvo-tray.exe"
conf="$data_dir/agent.conf"
[[ -s $conf ]] || fail "no agent.conf after install"
device_id=$(conf_value "$conf" device_id)
install_id=$(conf_value "$conf" install_id)
uuid='^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'
[[ $device_id =~ $uuid && $install_id =~ $uuid ]] || fail "identity incomplete: [$device_id] [$install_id]"
[[ -n $(conf_value "$conf" device_name) ]] || fail "no device_name"
[[ $(conf_value "$conf" api_base_url) == "$api" ]] || fail "api_base_url is [$(conf_value "$conf" api_base_url)]"
[[ $(conf_value "$conf" enrollment_token) == "$token" ]] || fail "enrollment_token is [$(conf_value "$conf" enrollment_token)]"
! grep -q "$token" "$data_dir/setup.log" || fail "the token is in setup.log"
[[ -d $data_dir/logs && -d $data_dir/recovery-cache ]] || fail "logs or recovery-cache missing"
# The step runs as SYSTEM: it logs into the admin-only data folder, never into the users' logs folder.
grep -q 'machineSetup: data folder and' "$data_dir/setup.log" || fail "no machine setup line in setup.log"
! grep -q 'machineSetup:' "$data_dir/logs/tray.log" 2>/dev/null || fail "the setup step wrote into tray.log"
[[ -f $data_dir/logs/tray.log ]] || fail "tray.log not made ready by the setup step"
[[ $(registered_versions) == "$version" ]] || fail "registered: [$(registered_versions)]"
ok "installed $version: files, Run value $run_value, shortcut, agent.conf device_id=$device_id with the given address and token (setup step's command line sampled: $caught)"

# --- The installed tray starts from Program Files, finds its identity and shows its icon ---
# Enrolled, so no browser is opened; the token given at install is still pending (its enrollment is the
# service's business, not the installer's).
printf 'agent_id: "17"\nagent_token: msi-test-token\n' >>"$conf"
desktop="kelvo-msi-$$"
wine explorer "/desktop=$desktop,900x560" "$(winepath -w "$launcher")" "$(winepath -w "$work/exit")" 'C:\ProgramData' \
  "$win_exe" </dev/null >/dev/null 2>&1 &
for _ in $(seq 600); do grep -q 'onReady: enrolled=true' "$data_dir/logs/tray.log" 2>/dev/null && break; sleep 0.1; done
grep -q 'onReady: enrolled=true, pendingTokenEnroll=true, AgentID="17"' "$data_dir/logs/tray.log" || fail "the installed tray never got ready"
win=
for _ in $(seq 100); do win=$(xdotool search --name "^$desktop" | head -n 1) && [[ -n $win ]] && break; sleep 0.1; done
[[ -n $win ]] || fail "no Wine desktop window"
eval "$(xdotool getwindowgeometry --shell "$win")"  # X Y WIDTH HEIGHT
# The notification area: the right end of the taskbar along the desktop's bottom edge. The logo's
# orange (#f97316) there means the icon was read from the installed files. A busy machine draws it
# late: looked at until it shows, for up to 30 s.
orange=0
for _ in $(seq 60); do
  import -window root -crop "120x24+$((X + WIDTH - 120))+$((Y + HEIGHT - 24))" +repage "$work/tray-area.png"
  orange=$(convert "$work/tray-area.png" -fuzz 12% -fill black +opaque '#f97316' -fill white -opaque '#f97316' \
    -format '%[fx:int(mean*w*h+0.5)]' info:)
  (( orange >= 20 )) && break
  sleep 0.5
done
(( orange >= 20 )) || fail "no orange logo in the notification area ($orange pixels)"
# The installed program's own window closes on WM_CLOSE (taskkill without /f sends it, to the
# windows of its own desktop: so it runs in the tray's).
wine explorer "/desktop=$desktop,900x560" taskkill /im kelvo-tray.exe </dev/null >/dev/null 2>&1 || true
for _ in $(seq 300); do [[ -s $work/exit ]] && break; sleep 0.1; done
code=$(tr -d '\r\n' <"$work/exit" 2>/dev/null || true)
xdotool windowkill "$win" 2>/dev/null || true
[[ $code == 0 ]] || fail "the installed tray did not end with 0 after WM_CLOSE ([$code])"
[[ $(conf_value "$conf" device_id) == "$device_id" ]] || fail "the tray changed the identity"
ok "installed tray started, showed its icon ($orange orange pixels) and closed on WM_CLOSE"

# --- A newer version replaces it: one product, the new version, the same identity ---
IFS=. read -r major minor patch <<<"$version"
newer="$major.$minor.$((patch + 1))"
build_msi "$newer" "$work/newer.msi"
rc=$(msiexec upgrade /i "$(winepath -w "$work/newer.msi")")
[[ $rc == 0 ]] || { log_text upgrade | tail -n 40; fail "upgrade ended with $rc"; }
[[ $(registered_versions) == "$newer" ]] || fail "after the upgrade registered: [$(registered_versions)]"
cmp -s "$tray" "$program_dir/kelvo-tray.exe" || fail "kelvo-tray.exe missing after the upgrade"
[[ $(reg_query "$run_key" /v KelvoBackupTray | awk -F'REG_SZ[ \t]+' '/KelvoBackupTray/ { print $2 }') == "\"$win_exe\"" ]] \
  || fail "Run value lost in the upgrade"
[[ -s $shortcut ]] || fail "shortcut lost in the upgrade"
[[ $(conf_value "$conf" device_id) == "$device_id" && $(conf_value "$conf" install_id) == "$install_id" ]] \
  || fail "the upgrade changed the identity"
[[ $(conf_value "$conf" agent_token) == msi-test-token ]] || fail "the upgrade lost the credentials"
[[ $(conf_value "$conf" api_base_url) == "$api" && $(conf_value "$conf" enrollment_token) == "$token" ]] \
  || fail "the upgrade without settings changed them"
ok "upgraded to $newer without settings: one product registered, agent.conf's settings kept"

# --- The older version over the newer one is refused, with the message ---
rc=$(msiexec downgrade /i "$(winepath -w "$msi")")
[[ $rc != 0 ]] || fail "the older version was installed over the newer one"
log_text downgrade | grep -q '^Property(S): WIX_DOWNGRADE_DETECTED = {' || fail "the newer version was not detected"
log_text downgrade | grep -qE 'Action ended [0-9:]+: LaunchConditions\. Return value [03]\.' || fail "not stopped by the launch conditions"
[[ $(registered_versions) == "$newer" ]] || fail "after the refused downgrade registered: [$(registered_versions)]"
ok "downgrade to $version refused (exit $rc)"

# --- The same version rebuilt (a new product code) replaces the installed one; settings given again replace agent.conf's ---
old_code=$(registered_products | awk '{ print $1 }')
build_msi "$newer" "$work/rebuilt.msi"
token2='tok-second-0b1d'
rc=$(msiexec rebuilt /i "$(winepath -w "$work/rebuilt.msi")" "ENROLLMENT_TOKEN=$token2")
[[ $rc == 0 ]] || { log_text rebuilt | tail -n 40; fail "the rebuilt $newer ended with $rc"; }
[[ $(registered_products | wc -l) == 1 && $(registered_versions) == "$newer" ]] || fail "after the rebuild: [$(registered_products)]"
[[ $(registered_products | awk '{ print $1 }') != "$old_code" ]] || fail "the rebuilt package did not replace the product"
[[ $(conf_value "$conf" enrollment_token) == "$token2" && $(conf_value "$conf" api_base_url) == "$api" ]] \
  || fail "the token given again did not replace agent.conf's alone"
[[ -z $(log_leaks rebuilt "$token2") ]] || fail "the token is in the log of the rebuilt install: $(log_leaks rebuilt "$token2")"
ok "the same version $newer rebuilt replaced the installed one (one product) and its token replaced agent.conf's"

# --- Silent removal: program, Run value and shortcut gone; the data folder stays ---
rc=$(msiexec remove /x "$(winepath -w "$work/rebuilt.msi")")
[[ $rc == 0 ]] || { log_text remove | tail -n 40; fail "removal ended with $rc"; }
[[ ! -e "$program_dir/kelvo-tray.exe" && ! -e "$program_dir/tray_logo.ico" && ! -e "$program_dir/assets" ]] \
  || fail "program files left behind"
# (Wine's reg writes its "unable to find" message to standard output.)
! reg_query "$run_key" /v KelvoBackupTray | grep -q 'KelvoBackupTray[[:space:]]*REG_' || fail "Run value left behind"
[[ ! -e $shortcut ]] || fail "shortcut left behind"
[[ -z $(registered_versions) ]] || fail "still registered: [$(registered_versions)]"
[[ $(conf_value "$conf" device_id) == "$device_id" && $(conf_value "$conf" agent_token) == msi-test-token ]] \
  || fail "the data folder's agent.conf did not survive the removal"
[[ -s $data_dir/logs/tray.log && -d $data_dir/recovery-cache ]] || fail "logs or recovery cache did not survive the removal"
ok "removed: program, Run value and shortcut gone; $data_dir kept"

# --- An upgrade pushed while the tray runs: the tray quits before its files go, no reboot is asked for,
# and the step after the files looks for the sessions to start the tray in again ---
# Wine's WTSEnumerateSessions lists no session at all, so here the second step can only say so; which
# sessions get a tray, and how, is the session start table's test (tray_tests).
rc=$(msiexec reinstall /i "$(winepath -w "$msi")")
[[ $rc == 0 ]] || { log_text reinstall | tail -n 40; fail "install before the running-tray upgrade ended with $rc"; }
ready_lines() { grep -c 'onReady: enrolled=true' "$data_dir/logs/tray.log" 2>/dev/null || true; }
before=$(ready_lines)
wine explorer "/desktop=$desktop-up,900x560" "$(winepath -w "$launcher")" "$(winepath -w "$work/exit-upgrade")" \
  'C:\ProgramData' "$win_exe" </dev/null >/dev/null 2>&1 &
for _ in $(seq 600); do (( $(ready_lines) > before )) && break; sleep 0.1; done
(( $(ready_lines) > before )) || fail "the tray to be upgraded never got ready"
[[ ! -s $work/exit-upgrade ]] || fail "the tray ended before the upgrade"
newest="$major.$minor.$((patch + 2))"
mkdir "$work/newest"
cp "$tray" "$assets/tray_logo.ico" "$assets/tray_logo-drk-orange120x120.png" "$work/newest/"
(cd "$work/newest" && "$wixl" -a x64 -D Version="$newest" -D TrayExe=kelvo-tray.exe -D IconFile=tray_logo.ico \
  -D LogoPng=tray_logo-drk-orange120x120.png -o "$work/newest.msi" "$wxs" 2>/dev/null) || fail "wixl failed for $newest"
rc=$(msiexec running-upgrade /i "$(winepath -w "$work/newest.msi")")
# 3010 is Windows Installer's "succeeded, reboot required".
[[ $rc == 0 ]] || { log_text running-upgrade | tail -n 40; fail "the upgrade with a running tray ended with $rc"; }
log_text running-upgrade | grep -qE 'Action ended [0-9:]+: QuitRunningTrays\. Return value 1\.' \
  || fail "the quit step did not run and succeed"
! log_text running-upgrade | grep -qiE 'reboot (is )?required|ReplacedInUseFiles|ScheduleReboot' \
  || fail "the upgrade asks for a reboot"
for _ in $(seq 300); do [[ -s $work/exit-upgrade ]] && break; sleep 0.1; done
[[ $(tr -d '\r\n' <"$work/exit-upgrade" 2>/dev/null) == 0 ]] || fail "the running tray did not quit with 0 in the upgrade"
grep -q 'quitSignal: set by the installer; this tray quits' "$data_dir/logs/tray.log" \
  || fail "the tray did not quit on the machine's quit signal"
[[ $(registered_versions) == "$newest" ]] || fail "after the running-tray upgrade registered: [$(registered_versions)]"
cmp -s "$tray" "$program_dir/kelvo-tray.exe" || fail "kelvo-tray.exe not in place after the running-tray upgrade"
grep -q 'startInSessions: no session with a signed-in user' "$data_dir/setup.log" \
  || fail "the start step after the files did not run"
ok "upgraded to $newest while the tray ran: it quit (exit 0), no reboot asked for; Wine lists no session to start it in"
rc=$(msiexec remove-newest /x "$(winepath -w "$work/newest.msi")")
[[ $rc == 0 && -z $(registered_versions) ]] || fail "removing $newest ended with $rc"
