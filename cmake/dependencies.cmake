# Every dependency comes from a Debian 12 package installed by scripts/setup.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
# Boost and protobuf are linked from their static archives: each program
# then binds far fewer symbols when it starts (about 2 ms of every run, a
# sizeable part of a short one such as a silent install or a crash report).
set(Boost_USE_STATIC_LIBS ON)
set(Protobuf_USE_STATIC_LIBS ON)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system date_time random thread)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# Header-only: the JSON reader of outside text (util's protobuf_json_reader).
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
if(VYRO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VYRO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
