# The Wine prefix the installer tests share, as a machine: the Windows it plays, the Kelvo Backup Tray
# products it has registered, and leaving it as it was found; sourced by the installer tests.
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
nt_key='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
reg_query() { wine reg query "$@" 2>/dev/null </dev/null | tr -d '\r'; }
# "PRODUCTCODE VERSION" of every product registered under our name in Apps & Features.
registered_products() {
  reg_query "$uninstall_key" /s | awk '
    /^HKEY_/ { n = split($0, part, "\\"); key = part[n]; name = ""; version = "" }
    /DisplayName[ \t]+REG_SZ[ \t]+Kelvo Backup Tray$/ { name = 1 }
    /DisplayVersion[ \t]+REG_SZ/ { version = $NF }
    name && version { print key, version; name = ""; version = "" }'
}
registered_versions() { registered_products | awk '{ print $2 }'; }
windows_build() { reg_query "$nt_key" /v CurrentBuildNumber | awk '/CurrentBuildNumber/ { print $NF }'; }
play_windows() { wine winecfg -v "$1" </dev/null >/dev/null 2>&1; }
# The Windows the prefix plays now, by winecfg's name for it.
played_windows() {
  case $(windows_build) in
    7601) echo win7 ;; 9200) echo win8 ;; 9600) echo win81 ;; *) echo win10 ;;
  esac
}
# After a test that stopped half-way: no tray of ours left running and no product of ours registered,
# so the next installer test finds the machine it expects; then the Windows the prefix played before.
leave_prefix_as_found() {
  local windows=$1
  wine taskkill /f /im kelvo-tray.exe </dev/null >/dev/null 2>&1 || true
  registered_products | while read -r code _; do wine msiexec /x "$code" /qn </dev/null >/dev/null 2>&1 || true; done
  play_windows "$windows"
}
