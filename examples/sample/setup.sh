#!/bin/sh
echo "setup ran in $(pwd)"
ls -R
