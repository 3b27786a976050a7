"""Builds the extension module quorin._quorin with the project's CMake
build (python/CMakeLists.txt), then lets setuptools package it. The
metadata is in pyproject.toml."""

import os
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        import pybind11

        build = Path(self.build_temp).resolve() / "cmake"
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        jobs = os.environ.get("QUORIN_JOBS", str(min(8, os.cpu_count() or 1)))
        subprocess.run(
            [
                "cmake", "-S", str(ROOT), "-B", str(build),
                "-DCMAKE_BUILD_TYPE=Release",
                "-DQUORIN_BUILD_PYTHON=ON",
                "-DQUORIN_BUILD_TOOL=OFF",
                "-DQUORIN_BUILD_DEMOS=OFF",
                "-DQUORIN_BUILD_TESTS=OFF",
                "-DQUORIN_INSTALL=OFF",
                "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
                f"-DQUORIN_WERROR={os.environ.get('QUORIN_WERROR', 'OFF')}",
                f"-DPYTHON_EXECUTABLE={sys.executable}",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
            ],
            check=True,
        )
        subprocess.run(["cmake", "--build", str(build), "--target", "quorin_python", "-j", jobs], check=True)
        built = next((build / "python").glob("_quorin*" + Path(target).suffix))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(
    ext_modules=[Extension("quorin._quorin", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the presets' build folders, not in a build/ of the user's own.
    options={"build": {"build_base": "build-python/setuptools"}},
)
