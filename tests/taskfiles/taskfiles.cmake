# Included by the suites of the update tasks: the shared fixture and a scratch folder in the
# build tree (the tests point TMPDIR and HV3_CONFIG_DIR into it).
set(HV3_TASKFILES_DIR ${CMAKE_CURRENT_LIST_DIR})
function(hv3_task_suite name)
  hv3_qt_test_suite(${name} ${ARGN})
  if(TARGET ${name})
    target_include_directories(${name} PRIVATE ${HV3_TASKFILES_DIR})
    target_compile_definitions(${name} PRIVATE HV3_SCRATCH_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endfunction()
