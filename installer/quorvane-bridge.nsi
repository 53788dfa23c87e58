; The Windows installer of Quorvane Bridge, built with makensis on Debian:
;   makensis -DBRIDGE_EXE=<quorvane-bridge.exe> -DVERSION=<a.b.c.d> -DICON=<.ico> -DOUTFILE=<setup.exe> quorvane-bridge.nsi
; It installs for every user of the machine: the program in Program Files, a
; Start-menu entry, a Run entry of the machine that starts the bridge at every
; user's log-on, and an uninstaller in Add/Remove Programs. The virtual MIDI port is added
; by the program itself ("--install") once it is in place, and removed by it
; ("--uninstall") before it goes.
;
;
; It also admits the apps through Windows Firewall: an inbound rule for the
; installed program on UDP 12101, private networks only, removed again by
; the uninstaller. Without it the first start would ask, and a user without
; administrator rights, or who clicks the prompt away, gets a bridge that
; hears nothing.
;
; Exit codes: 0 done; 1 cancelled by the user; 2 the port could not be added
; (nothing is left installed) or, for the uninstaller, not removed.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!ifndef BRIDGE_EXE | VERSION | ICON | OUTFILE
  !error "define BRIDGE_EXE, VERSION, ICON and OUTFILE"
!endif

!define PRODUCT "Quorvane Bridge"
!define PUBLISHER "Quorvane"
!define EXE "quorvane-bridge.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvaneBridge"
; The machine's Run key, not the installing user's: an elevated setup may run
; as another (administrator) account than the one who uses the bridge.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define WINDOW_CLASS "Quorvane Bridge Window"
!define FIREWALL_RULE "Quorvane Bridge"
!define OSC_PORT 12101

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright (C) 2026 Quorvane"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartBridgeAsUser

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running bridge holds its executable open: ask it to close as "Exit" in
; its menu does, then wait (at most 10 s) until the file can be written.
!macro CloseRunningBridge un
Function ${un}CloseRunningBridge
  FindWindow $0 "${WINDOW_CLASS}" "${PRODUCT}"
  ${If} $0 <> 0
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    Return
  ${EndIf}
  StrCpy $1 0
  ${Do}
    ClearErrors
    FileOpen $2 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $2
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 100
      ${Break}
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd
!macroend
!insertmacro CloseRunningBridge ""
!insertmacro CloseRunningBridge "un."

; netsh from the system directory, never one found on the search path: the
; installer runs elevated. A firewall that cannot be changed (its service
; stopped, a policy) does not stop the install: the user is then asked at
; the first start, as without the rule.
!macro RemoveFirewallRule
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $8
!macroend

!macro AddFirewallRule
  ; An update replaces the rule, which may name another folder.
  !insertmacro RemoveFirewallRule
  StrCpy $7 'name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\${EXE}"'
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule $7 protocol=UDP localport=${OSC_PORT} profile=private'
  Pop $8
  ${If} $8 != 0
    DetailPrint "The firewall rule could not be added ($8); Windows asks at the first start instead."
  ${EndIf}
!macroend

; Everything the installer puts on the machine, the port aside.
!macro RemoveProgram
  !insertmacro RemoveFirewallRule
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; The file of a program that has just ended can linger for a moment.
  StrCpy $9 0
  ${Do}
    RMDir "$INSTDIR"
    ${IfNot} ${FileExists} "$INSTDIR\*.*"
      ${Break}
    ${EndIf}
    IntOp $9 $9 + 1
    ${If} $9 >= 50
      ${Break}
    ${EndIf}
    Sleep 100
  ${Loop}
!macroend

; Setup runs elevated, perhaps as another account; started through
; Explorer, the bridge runs as the signed-in user, with that user's rights.
Function StartBridgeAsUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\${EXE}"'
FunctionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} needs 64-bit Windows." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "${PRODUCT}"
  Call CloseRunningBridge
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${BRIDGE_EXE}"

  ; The program closes a running bridge itself, then adds the port to the bus.
  ExecWait '"$INSTDIR\${EXE}" --install' $0
  ${If} $0 != 0
    DetailPrint "Adding the MIDI port failed (exit code $0)."
    SetOutPath "$TEMP"
    !insertmacro RemoveProgram
    MessageBox MB_ICONSTOP|MB_OK "The virtual MIDI port could not be added (exit code $0). \
        Install or repair the virtual MIDI bus driver, then run this setup again.$\n$\n\
        ${PRODUCT} was not installed." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  !insertmacro AddFirewallRule
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE}"'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Section "Uninstall"
  ; The program closes a running bridge itself, then removes the port.
  ExecWait '"$INSTDIR\${EXE}" --uninstall' $0
  ${If} $0 != 0
    DetailPrint "Removing the MIDI port failed (exit code $0)."
    ; It fails only when the bus library or the bus itself is gone; keeping
    ; the program would not bring the port back within reach.
    MessageBox MB_ICONEXCLAMATION|MB_YESNO|MB_DEFBUTTON1 "The virtual MIDI port could not be removed \
        (exit code $0): the virtual MIDI bus driver does not answer.$\n$\n\
        Remove ${PRODUCT} anyway?" /SD IDYES IDYES remove
    SetErrorLevel 2
    Abort
  remove:
    SetErrorLevel 2
  ${EndIf}
  ; The closed bridge may still be ending.
  Call un.CloseRunningBridge
  !insertmacro RemoveProgram
SectionEnd
