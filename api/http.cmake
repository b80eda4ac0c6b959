# Loopback HTTP content server of the API server, and the registry that
# offers a pipeline's present depot files through it. Sources are listed by
# name (http_*) so this block stands beside the rest of api/.
file(GLOB vyro_api_http_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/http_*.cpp)
add_library(vyro_api_http STATIC ${vyro_api_http_sources})
target_include_directories(vyro_api_http PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(vyro_api_http
  PUBLIC
    util
    platform_kit
    pipeline
    Boost::system
    Threads::Threads
)

if(VYRO_BUILD_TESTS)
  file(GLOB vyro_api_http_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/http_*.cpp)
  vyro_tests(api_http CONCURRENCY
    SOURCES ${vyro_api_http_tests}
    LIBS vyro_api_http platform_kit_testing
      $<TARGET_NAME_IF_EXISTS:update_service> $<TARGET_NAME_IF_EXISTS:publisher>
      $<TARGET_NAME_IF_EXISTS:util_testing>)
  # The end-to-end mounting test builds on the pipeline's test fixture.
  if(TARGET api_http_tests)
    target_include_directories(api_http_tests PRIVATE ${CMAKE_SOURCE_DIR}/pipeline/tests)
  endif()
endif()
