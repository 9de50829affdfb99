# One row of the deployment file table: the file is read as a build's
# configuration reads it (cmake/deployment.cmake), then the build's
# compile-time check of the signing key (trust/deployment_key_check.cpp) is
# compiled against the header it wrote. A row that expects a refusal passes
# only when one of the two fails and its output names EXPECT; a row that
# expects "builds" passes only when both succeed.
#
# With IDENTITY, a file of three lines "assembly: ...", "description: ..."
# and "window class: ...", the application manifest and the header that the
# deployment gave must name the exe with them.
#
#   cmake -DSOURCE_DIR=... -DWORK=... -DCXX=... -DEXPECT=... -DPACKAGED=ON|OFF
#         -DFILE=deployment.json [-DIDENTITY=file] -P deployment_file_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/generated/config")
# A banner beside the file, which a row may name.
file(COPY "${SOURCE_DIR}/resources/banner.png" DESTINATION "${WORK}")
file(COPY "${FILE}" DESTINATION "${WORK}")
get_filename_component(name "${FILE}" NAME)
set(FILE "${WORK}/${name}")

execute_process(
  COMMAND "${CMAKE_COMMAND}" -DFILE=${FILE} -DSAMPLE=${SOURCE_DIR}/resources/deployment.json
          -DPACKAGED=${PACKAGED} -DALLOW_SAMPLE=${ALLOW_SAMPLE} -DHEADER=${WORK}/generated/config/deployment.hpp
          -DRC=${WORK}/generated/deployment.rc -P "${SOURCE_DIR}/cmake/deployment.cmake"
  RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(output "${out}")
set(built 1)
if(configured EQUAL 0)
  execute_process(
    COMMAND "${CXX}" -std=c++20 -fsyntax-only -I${WORK}/generated -I${SOURCE_DIR}
            "${SOURCE_DIR}/trust/deployment_key_check.cpp"
    RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(APPEND output "${out}")
endif()
message("${output}")
if(EXPECT STREQUAL "builds")
  if(NOT configured EQUAL 0 OR NOT built EQUAL 0)
    message(FATAL_ERROR "expected the deployment to build")
  endif()
else()
  string(FIND "${output}" "${EXPECT}" at)
  if(configured EQUAL 0 AND built EQUAL 0)
    message(FATAL_ERROR "expected a refusal naming ${EXPECT}, but the deployment builds")
  elseif(at EQUAL -1)
    message(FATAL_ERROR "the refusal does not name ${EXPECT}")
  endif()
endif()

if(IDENTITY)
  file(READ "${IDENTITY}" identity)
  string(REGEX MATCH "assembly: ([^\n]*)" _ "${identity}")
  set(assembly "${CMAKE_MATCH_1}")
  string(REGEX MATCH "description: ([^\n]*)" _ "${identity}")
  set(description "${CMAKE_MATCH_1}")
  string(REGEX MATCH "window class: ([^\n]*)" _ "${identity}")
  set(window_class "${CMAKE_MATCH_1}")
  file(READ "${WORK}/generated/updater.manifest" manifest)
  file(READ "${WORK}/generated/config/deployment.hpp" header)
  foreach(wanted IN ITEMS "<assemblyIdentity type=\"win32\" name=\"${assembly}\" "
                          "<description>${description}</description>"
                          "window_class[] = L\"${window_class}\";")
    string(FIND "${manifest}${header}" "${wanted}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the deployment's exe is not named by ${wanted}")
    endif()
  endforeach()
  string(FIND "${manifest}" "Orvanel" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the manifest still names the sample deployment")
  endif()
endif()
