; The Windows installer: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Velmo, a Start-menu entry, an entry in the list of installed programs
; and an uninstaller that removes the files it installed, by name, and the user's data only when
; asked. Built by scripts/windows/package.sh, which passes:
;   /DVERSION=x.y.z /DSTAGE=<folder with velmo.exe, velmo.ico, README.txt, copyright.txt>
;   /DOUTFILE=<installer to write>
; A 64-bit installer for the 64-bit program (and Wine without its 32-bit half runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"

Name "Velmo"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Velmo"
InstallDirRegKey HKCU "Software\Velmo" "InstallDir"
BrandingText "Velmo ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Velmo"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Velmo installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "The Velmo developers"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define DATA_DIR "$LOCALAPPDATA\velmo"

!define MUI_ICON "${STAGE}\velmo.ico"
!define MUI_UNICON "${STAGE}\velmo.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmo.exe"
!define MUI_FINISHPAGE_RUN_PARAMETERS "--browser"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString RemoveData ${LANG_ENGLISH} "Also delete your Velmo data in ${DATA_DIR}: the list of shared files, the transfer history, the settings and the log? Files in its share folder are kept."
LangString RemoveData ${LANG_SIMPCHINESE} "同时删除 ${DATA_DIR} 中的 Velmo 数据（分享列表、传输记录、设置和日志）吗？其中 share 文件夹里的文件会保留。"

Section "Velmo"
  SetOutPath "$INSTDIR"
  File "${STAGE}\velmo.exe"
  File "${STAGE}\velmo.ico"
  File "${STAGE}\README.txt"
  File "${STAGE}\copyright.txt"
  ; Tells the program it is installed: its data goes to the user's folder, not beside it.
  FileOpen $0 "$INSTDIR\velmo-installed.txt" w
  FileWrite $0 "Installed by the Velmo installer; the data folder is ${DATA_DIR}.$\r$\n"
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Velmo.lnk" "$INSTDIR\velmo.exe" "--browser" "$INSTDIR\velmo.ico"

  WriteRegStr HKCU "Software\Velmo" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Velmo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "The Velmo developers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmo.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  ; Only what the installer put here, by name: anything else in the folder stays, and so does
  ; the folder then.
  Delete "$INSTDIR\velmo.exe"
  Delete "$INSTDIR\velmo.ico"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\copyright.txt"
  Delete "$INSTDIR\velmo-installed.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Velmo.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "Velmo"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\Velmo"

  ; The data stays unless the user says otherwise; a quiet uninstall removes it only when given
  ; /REMOVEDATA.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  IfErrors 0 remove_data
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(RemoveData)" /SD IDNO IDNO done
  remove_data:
    Delete "${DATA_DIR}\kivra_share.dll"
    Delete "${DATA_DIR}\kivra_share.dll-wal"
    Delete "${DATA_DIR}\kivra_share.dll-shm"
    Delete "${DATA_DIR}\kivra_share.dll-journal"
    Delete "${DATA_DIR}\ui.url"
    Delete "${DATA_DIR}\log\log.log"
    Delete "${DATA_DIR}\log\log-*.log"
    Delete "${DATA_DIR}\log\log-*.log.gz"
    RMDir "${DATA_DIR}\log"
    RMDir "${DATA_DIR}\share"
    RMDir "${DATA_DIR}"
  done:
SectionEnd
