# What wixl cannot write, added to the package it made: cmake -DMSI=… -DEXE=… -DMSIBUILD=… -DMSIINFO=… -P finish_msi.cmake
#  - kelvo-tray.exe recorded as versioned: File.Version and Language from its version resource, no
#    MsiFileHash row (that table is for unversioned files only);
#  - a rebuild of the same version replaces the installed one (the upgrade row's maximum inclusive);
#  - the Start-menu shortcut not advertised: its target is the file, its icon the executable's own;
#  - the installer's settings: component conditions, the locked key, secure properties, the early
#    check of the address's scheme;
#  - a _Validation table describing every column the package holds.
cmake_minimum_required(VERSION 3.25)
foreach(v MSI EXE MSIBUILD MSIINFO)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "finish_msi.cmake needs -D${v}=…")
  endif()
endforeach()

# --- The executable's version resource: VS_FIXEDFILEINFO (signature 0xFEEF04BD), then "Translation" ---
file(READ "${EXE}" exe_hex HEX)
# A little-endian number of `bytes` bytes at hex offset `at`.
function(read_le out at bytes)
  set(value "")
  math(EXPR last "${bytes} - 1")
  foreach(i RANGE ${last})
    math(EXPR o "${at} + 2 * ${i}")
    string(SUBSTRING "${exe_hex}" ${o} 2 byte)
    set(value "${byte}${value}")
  endforeach()
  math(EXPR value "0x${value}" OUTPUT_FORMAT DECIMAL)
  set(${out} ${value} PARENT_SCOPE)
endfunction()
string(FIND "${exe_hex}" "bd04effe" sig)
math(EXPR odd "${sig} % 2")
if(sig LESS 0 OR odd)
  message(FATAL_ERROR "${EXE} has no version resource")
endif()
math(EXPR ms_at "${sig} + 16")
math(EXPR ls_at "${sig} + 24")
read_le(ms ${ms_at} 4)
read_le(ls ${ls_at} 4)
math(EXPR v1 "${ms} >> 16")
math(EXPR v2 "${ms} & 65535")
math(EXPR v3 "${ls} >> 16")
math(EXPR v4 "${ls} & 65535")
set(file_version "${v1}.${v2}.${v3}.${v4}")
# "Translation" in UTF-16 with its terminator, a padding word when the value is not yet aligned, then
# the language (a word) and the code page.
string(FIND "${exe_hex}" "5400720061006e0073006c006100740069006f006e000000" tr)
if(tr LESS 0)
  message(FATAL_ERROR "${EXE} has no Translation in its version resource")
endif()
math(EXPR lang_at "${tr} + 48")
string(SUBSTRING "${exe_hex}" ${lang_at} 4 word)
if(word STREQUAL "0000")
  math(EXPR lang_at "${lang_at} + 4")
endif()
read_le(file_language ${lang_at} 2)
message(STATUS "kelvo-tray.exe version ${file_version}, language ${file_language}")

# --- Properties the settings need on the elevated side, added to the ones wixl listed ---
execute_process(COMMAND "${MSIINFO}" export "${MSI}" Property OUTPUT_VARIABLE props RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "msiinfo export ${MSI} Property failed")
endif()
string(REGEX MATCH "\nSecureCustomProperties\t([^\r\n]*)" _ "${props}")
set(secure "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nUpgradeCode\t([^\r\n]*)" _ "${props}")
set(upgrade_code "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nProductVersion\t([^\r\n]*)" _ "${props}")
set(product_version "${CMAKE_MATCH_1}")
if(NOT upgrade_code OR NOT product_version)
  message(FATAL_ERROR "${MSI} has no UpgradeCode or ProductVersion")
endif()
foreach(p API_BASE_URL ENROLLMENT_TOKEN)
  if(NOT secure MATCHES "(^|;)${p}(;|$)")
    if(secure)
      string(PREPEND secure "${p};")
    else()
      set(secure "${p}")
    endif()
  endif()
endforeach()

set(address_scheme_wrong
    "API_BASE_URL AND NOT (API_BASE_URL << \"https://\" OR API_BASE_URL << \"http://\")")
# One SQL statement on the package (each alone: the values hold semicolons, CMake's list separator).
function(msi_sql query)
  execute_process(COMMAND "${MSIBUILD}" "${MSI}" -q "${query}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "msibuild failed (${err}): ${query}")
  endif()
endfunction()
msi_sql("UPDATE `File` SET `Version` = '${file_version}', `Language` = '${file_language}' WHERE `File` = 'KelvoTrayExe'")
msi_sql("DELETE FROM `MsiFileHash` WHERE `File_` = 'KelvoTrayExe'")
# 513: migrate features (1) and the maximum inclusive (512), so the same version is replaced too
# (Attributes is part of the row's key: the row is written again).
msi_sql("DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'")
msi_sql("INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) VALUES ('${upgrade_code}', '${product_version}', 513, 'WIX_UPGRADE_DETECTED')")
msi_sql("UPDATE `Shortcut` SET `Target` = '[#KelvoTrayExe]', `Icon_` = '' WHERE `Shortcut` = 'StartMenuShortcut'")
msi_sql("UPDATE `Component` SET `Condition` = 'API_BASE_URL' WHERE `Component` = 'InstallSettingsAddress'")
msi_sql("UPDATE `Component` SET `Condition` = 'ENROLLMENT_TOKEN' WHERE `Component` = 'InstallSettingsToken'")
msi_sql("UPDATE `Property` SET `Value` = '${secure}' WHERE `Property` = 'SecureCustomProperties'")
# Owner Administrators; SYSTEM and Administrators full control; protected, so HKLM\\SOFTWARE's
# "Users read" does not flow in.
msi_sql("CREATE TABLE `MsiLockPermissionsEx` (`MsiLockPermissionsEx` CHAR(72) NOT NULL, `LockObject` CHAR(72) NOT NULL, `Table` CHAR(32) NOT NULL, `SDDLText` LONGCHAR NOT NULL, `Condition` CHAR(255) PRIMARY KEY `MsiLockPermissionsEx`)")
msi_sql("INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('LockSettingsAddress', 'SettingsAddress', 'Registry', 'O:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)')")
msi_sql("INSERT INTO `MsiLockPermissionsEx` (`MsiLockPermissionsEx`, `LockObject`, `Table`, `SDDLText`) VALUES ('LockSettingsToken', 'SettingsToken', 'Registry', 'O:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)')")
# Type 19: the install ends with this message.
msi_sql("INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('RefuseBadApiAddress', 19, '', 'API_BASE_URL must be an http:// or https:// address.')")
msi_sql("INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('RefuseBadApiAddress', '${address_scheme_wrong}', 1001)")

# --- _Validation: every column of every table the package now holds, for the ICE checks ---
# Nullable from the column's type (upper case: nullable), integers with their type's range, foreign
# keys ("Name_") naming their table, key columns identifiers, and the columns whose data has its own
# category named below; the rest is text.
set(column_categories
  "Component.ComponentId=GUID" "Component.Condition=Condition" "Component.KeyPath=Identifier"
  "Upgrade.UpgradeCode=GUID" "Upgrade.VersionMin=Text" "Upgrade.VersionMax=Text" "Upgrade.Language=Language"
  "Upgrade.Remove=Formatted" "Upgrade.ActionProperty=UpperCase"
  "File.FileName=Filename" "File.Version=Version" "File.Language=Language"
  "Directory.DefaultDir=DefaultDir" "Directory.Directory_Parent=Identifier:Directory"
  "Feature.Feature_Parent=Identifier:Feature" "Feature.Directory_=UpperCase:Directory"
  "Registry.Key=RegPath" "Registry.Name=Formatted" "Registry.Value=Formatted"
  "RegLocator.Key=RegPath" "RegLocator.Name=Formatted"
  "Shortcut.Name=Filename" "Shortcut.Target=Shortcut" "Shortcut.Arguments=Formatted" "Shortcut.WkDir=Identifier"
  "Shortcut.DisplayResourceDLL=Formatted" "Shortcut.DescriptionResourceDLL=Formatted"
  "CustomAction.Source=CustomSource" "CustomAction.Target=Formatted"
  "InstallExecuteSequence.Condition=Condition" "InstallUISequence.Condition=Condition"
  "AdminExecuteSequence.Condition=Condition" "AdminUISequence.Condition=Condition"
  "AdvtExecuteSequence.Condition=Condition" "LaunchCondition.Condition=Condition"
  "LaunchCondition.Description=Formatted" "Media.Cabinet=Cabinet" "Media.Source=Property"
  "Signature.FileName=Filename" "Signature.Languages=Language"
  "RemoveFile.FileName=WildCardFilename" "RemoveFile.DirProperty=Identifier"
  "ServiceInstall.Name=Formatted" "ServiceInstall.DisplayName=Formatted" "ServiceInstall.Arguments=Formatted"
  "ServiceInstall.StartName=Formatted" "ServiceInstall.Password=Formatted" "ServiceInstall.Dependencies=Formatted"
  "ServiceControl.Name=Formatted" "ServiceControl.Arguments=Formatted"
  "MsiLockPermissionsEx.SDDLText=FormattedSDDLText" "MsiLockPermissionsEx.Condition=Condition"
  "MsiLockPermissionsEx.LockObject=Identifier" "MsiFileHash.File_=Identifier:File"
  "Error.Message=Template" "Property.Value=Text")
execute_process(COMMAND "${MSIINFO}" tables "${MSI}" OUTPUT_VARIABLE tables RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "msiinfo tables ${MSI} failed")
endif()
string(REGEX REPLACE "[\r\n]+" ";" tables "${tables}")
set(rows "Table\tColumn\tNullable\tMinValue\tMaxValue\tKeyTable\tKeyColumn\tCategory\tSet\tDescription\n")
string(APPEND rows "s32\ts32\ts4\tI4\tI4\tS255\tI2\tS32\tS255\tS255\n_Validation\tTable\tColumn\n")
foreach(t IN LISTS tables)
  if(t MATCHES "^_" OR t STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND "${MSIINFO}" export "${MSI}" "${t}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "msiinfo export ${MSI} ${t} failed")
  endif()
  string(REGEX MATCHALL "[^\r\n]+" lines "${dump}")
  list(GET lines 0 names)
  list(GET lines 1 types)
  list(GET lines 2 keys)
  string(REPLACE "\t" ";" names "${names}")
  string(REPLACE "\t" ";" types "${types}")
  string(REPLACE "\t" ";" keys "${keys}")
  list(REMOVE_AT keys 0)
  list(LENGTH names count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET names ${i} column)
    list(GET types ${i} type)
    string(SUBSTRING "${type}" 0 1 kind)
    string(TOLOWER "${kind}" lower)
    set(nullable N)
    if(NOT kind STREQUAL lower)
      set(nullable Y)
    endif()
    set(min "")
    set(max "")
    set(key_table "")
    set(key_column "")
    set(category "")
    if(lower STREQUAL "i")
      if(type MATCHES "^[iI]2$")
        set(min -32767)
        set(max 32767)
      else()
        set(min -2147483647)
        set(max 2147483647)
      endif()
    elseif(lower STREQUAL "v")
      set(category Binary)
    else()
      set(category Text)
      if(column IN_LIST keys)
        set(category Identifier)
      endif()
      if(column MATCHES "^(.+)_$")
        set(category Identifier)
        set(key_table "${CMAKE_MATCH_1}")
        set(key_column 1)
      endif()
      foreach(entry IN LISTS column_categories)
        if(entry MATCHES "^${t}\\.${column}=([A-Za-z]+)(:([A-Za-z]+))?$")
          set(category "${CMAKE_MATCH_1}")
          if(CMAKE_MATCH_3)
            set(key_table "${CMAKE_MATCH_3}")
            set(key_column 1)
          endif()
        endif()
      endforeach()
    endif()
    string(APPEND rows "${t}\t${column}\t${nullable}\t${min}\t${max}\t${key_table}\t${key_column}\t${category}\t\t\n")
  endforeach()
endforeach()
get_filename_component(msi_dir "${MSI}" DIRECTORY)
set(idt "${msi_dir}/_Validation.idt")
file(WRITE "${idt}" "${rows}")
# msibuild takes the table's name from the file's; the file goes once imported.
execute_process(COMMAND "${MSIBUILD}" "${MSI}" -i "${idt}" RESULT_VARIABLE rc ERROR_VARIABLE err)
file(REMOVE "${idt}")
if(rc)
  message(FATAL_ERROR "msibuild -i _Validation.idt failed: ${err}")
endif()
