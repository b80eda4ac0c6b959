# The loopback HTTP content server's tests. Its sources (src/http_*.cpp) are
# part of the api library; the registry that offers a pipeline's present
# depot files through it is why api links the pipeline.
if(VYRO_BUILD_TESTS)
  file(GLOB api_http_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/http_*.cpp)
  vyro_tests(api_http
    SOURCES ${api_http_test_sources}
    LIBS api vyro_testing configuration
      $<TARGET_NAME_IF_EXISTS:update_service> $<TARGET_NAME_IF_EXISTS:publisher>)
  # The end-to-end mounting test builds on the pipeline's test fixture.
  if(TARGET api_http_tests)
    target_include_directories(api_http_tests PRIVATE ${CMAKE_SOURCE_DIR}/pipeline/tests)
  endif()
endif()
