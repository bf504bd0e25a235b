# Configures, builds and packages the preset PRESET of the sources in SOURCE
# into BINARY, as its workflow does into the sources' own build/, with
# warnings as errors, as in CI. Run by the test run's *.build tests, so that
# two test runs never write into the same folder.
foreach(var IN ITEMS PRESET SOURCE BINARY CPACK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_preset.cmake needs -D${var}=...")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} --preset ${PRESET} -B ${BINARY}
          -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
  WORKING_DIRECTORY ${SOURCE} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CPACK} WORKING_DIRECTORY ${BINARY}
                COMMAND_ERROR_IS_FATAL ANY)
