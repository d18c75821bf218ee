#!/bin/sh
# Installs the Debian packages needed to build, test and run veltrane and its predictors.
# Quiet and idempotent: does nothing when everything is already installed.
set -eu
PKGS="build-essential cmake git pkg-config ca-certificates openssl
 libtorch-dev libxgboost-dev liblinear-dev libeigen3-dev libboost-math-dev
 nlohmann-json3-dev libvalijson-dev libcurl4-openssl-dev libcpp-httplib-dev
 libexpat1-dev zlib1g-dev libssl-dev libonnx-dev libprotobuf-dev protobuf-compiler
 pybind11-dev python3 python3-dev python3-jinja2 python3-numpy python3-scipy python3-onnx
 libgtest-dev libgmock-dev util-linux bubblewrap libseccomp-dev
 chromium poppler-utils fonts-dejavu-core"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
export DEBIAN_FRONTEND=noninteractive
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
