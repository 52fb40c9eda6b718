; The Windows installer, made by scripts/package.sh with Debian's makensis from the programs as
; `cmake --install` lays them out:
;   makensis -DVERSION=1.0.0.8 -DSTAGE=folder -DICON=file.ico -DOUTFILE=setup.exe kpx-emulator.nsi
; /S installs and uninstalls without a question.

Unicode true
; The programs are 64-bit: so is the installer, which then sees the 64-bit Program Files and
; registry, and runs under a 64-bit-only Wine.
Target amd64-unicode
SetCompressor /SOLID lzma
!include MUI2.nsh

!define PRODUCT "Эмулятор KPX"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\kpx-emulator"
!define INSTALLED_MARK "kpx-emulator-installed.txt"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\KPX emulator"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "KPX emulator"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "KPX emulator setup"
VIAddVersionKey /LANG=0 "CompanyName" "KPX emulator developers"
VIAddVersionKey /LANG=0 "LegalCopyright" "KPX emulator developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first is the one for a system in neither language.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

; What the installer puts in the program's folder; the uninstaller removes these and no more.
!macro ProgramFiles Do
  !insertmacro ${Do} "kpx-emulator.exe"
  !insertmacro ${Do} "kpx-emulator.com"
  !insertmacro ${Do} "kpxctl.exe"
  !insertmacro ${Do} "README.txt"
!macroend
!macro Install Name
  File "${STAGE}\${Name}"
!macroend
!macro Remove Name
  Delete "$INSTDIR\${Name}"
!macroend

Section
  ; The shortcuts for every user of the machine, as the programs are.
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  !insertmacro ProgramFiles Install
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Marks the folder as the installed copy's: the programs keep no images beside themselves here,
  ; not even for an administrator, who may write to the folder. The name is the programs' own
  ; (src/cli/data_folder_win32.cpp).
  FileOpen $0 "$INSTDIR\${INSTALLED_MARK}" w
  FileWriteUTF16LE /BOM $0 "Эмулятор KPX установлен в эту папку: файлы образов памяти каждого пользователя лежат в %LOCALAPPDATA%\kpx-emulator.$\r$\n"
  FileWriteUTF16LE $0 "KPX emulator is installed in this folder: each user's memory image files live in %LOCALAPPDATA%\kpx-emulator.$\r$\n"
  FileClose $0

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\kpx-emulator.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\README.lnk" "$INSTDIR\README.txt"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "KPX emulator developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kpx-emulator.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; Image files left beside the programs (by a portable copy unpacked here, or by an earlier
  ; version's administrator's run) are an operator's data: they stay, and the folder with them.
  !insertmacro ProgramFiles Remove
  Delete "$INSTDIR\${INSTALLED_MARK}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\README.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
