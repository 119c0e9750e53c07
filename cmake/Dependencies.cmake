# Third-party libraries, all from Debian 12 packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
# Debian's libfmt is built by g++; the one function clang names differently
# is instantiated by src/base/fmt_link.cpp in clang builds.
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
# Boost 1.81 (Asio, Beast, URL) lives beside Debian's default 1.74 headers.
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
if(BRISOL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(BRISOL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
# Motion detection (MOG2); captured frames are saved as grey JPEG with libjpeg.
find_package(OpenCV 4 REQUIRED COMPONENTS opencv_core opencv_imgproc opencv_video)
find_package(JPEG REQUIRED)
# XML of ONVIF and WS-Discovery.
find_package(pugixml REQUIRED)
# Zip archives of support log bundles, and update tarballs (libarchive-dev).
find_package(LibArchive 3 REQUIRED)
# The status item on the desktop speaks D-Bus through GDBus (GLib's gio).
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
