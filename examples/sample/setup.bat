@echo off
echo setup ran in %CD%
dir /s /b
