# Every external library the project links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# libtorch (ATen): CPU build from Debian; a CUDA build of the same library runs the same code.
find_package(Torch REQUIRED)
add_library(zorvi_torch INTERFACE)
target_link_libraries(zorvi_torch INTERFACE ${TORCH_LIBRARIES})
target_include_directories(zorvi_torch SYSTEM INTERFACE ${TORCH_INCLUDE_DIRS})

find_package(Boost 1.81.0 REQUIRED CONFIG)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PYTHON_EMBED REQUIRED IMPORTED_TARGET python-3.11-embed)
