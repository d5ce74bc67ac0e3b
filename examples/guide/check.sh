#!/usr/bin/env bash
echo guide: nothing yet
