@echo off
setlocal
set "CUR=C:\Games\Orvanel Online\updater.exe"
set "NEW=C:\Games\Orvanel Online\updater.exe.new"
set /a TRIES=0
:waitloop
set /a TRIES+=1
if %TRIES% GTR 100 goto giveup
move /y "%NEW%" "%CUR%" >nul 2>nul
if errorlevel 1 (
  ping -n 2 127.0.0.1 >nul
  goto waitloop
)
start "" "%CUR%"
goto cleanup
:giveup
:cleanup
del "%~f0"
