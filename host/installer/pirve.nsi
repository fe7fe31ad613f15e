; The Windows installer of Pirve: installs the bundle for the current user
; only (no administrator rights), adds a Start-menu entry and an uninstaller
; that Windows lists under installed apps.
; makensis -DBUNDLE=<bundle folder> -DOUTFILE=<pirve-setup.exe> -DVERSION=<x.y.z.w> pirve.nsi
Unicode true
; The program is 64-bit only, and so is the installer (Wine without its
; 32-bit half runs no other).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef BUNDLE
  !error "BUNDLE is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "pirve-setup.exe"
!endif
!ifndef VERSION
  !define VERSION "1.0.0.1"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Pirve"

Name "Pirve"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Pirve"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
!ifdef ICON
  Icon "${ICON}"
  UninstallIcon "${ICON}"
!endif
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "Pirve"
VIAddVersionKey "LegalCopyright" "Pirve"
VIAddVersionKey "FileDescription" "Pirve Kurulum"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Pirve"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; A trace the embedding may have left in the build folder is no part of it.
  File /r /x embedding.log "${BUNDLE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\Pirve.lnk" "$INSTDIR\pirve.exe" "" "$INSTDIR\pirve.exe" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Pirve"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pirve.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\Pirve.lnk"
  ; Only what the installer put there: the bundle's folders and files.
  RMDir /r "$INSTDIR\data"
  RMDir /r "$INSTDIR\platforms"
  RMDir /r "$INSTDIR\styles"
  RMDir /r "$INSTDIR\tls"
  RMDir /r "$INSTDIR\imageformats"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\pirve.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
