@echo off
setlocal
set "CUR=%~dp0updater.exe"
set "NEW=%~dp0updater.exe.new"
set "PID=4242"
set /a TRIES=0
:waitloop
set /a TRIES+=1
if %TRIES% GTR 100 goto giveup
tasklist /FI "PID eq %PID%" 2^>nul | findstr /C:"%PID%" >nul
if %ERRORLEVEL%==0 (
  timeout /t 1 /nobreak >nul
  goto waitloop
)
move /y "%NEW%" "%CUR%" >nul
start "" "%CUR%"
goto cleanup
:giveup
:cleanup
(goto) 2>nul & del "%~f0"
