# The version every product of the build shows: `tarn --version`, the man pages
# and the packages. It is the project's version (project() in the top
# CMakeLists.txt), followed in a git checkout by the commit it was built from:
#   0.1.0              at a tag v0.1.0, or outside a git checkout
#   0.1.0+3.g1a2b3c4   three commits after the tag v0.1.0
#   0.1.0+g1a2b3c4     with no tag of this version
# Only characters a Debian version allows, and never a hyphen (which would start
# the package's revision). CMake configures again when the checked-out commit
# changes, so the version never lags behind the build.
#
# TARN_SOURCE_DATE_EPOCH dates what the build writes (the manual pages, the
# package's changelog): SOURCE_DATE_EPOCH where the environment sets it, else the
# commit's time, else now; so that one commit builds the same files.
set(TARN_VERSION ${PROJECT_VERSION})
set(TARN_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")

find_package(Git QUIET)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE tarn_commit
    RESULT_VARIABLE tarn_git_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # A source tree copied out of its checkout into some other repository's folder
  # would describe that repository's commit: only our own top level counts.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE tarn_git_top
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(tarn_git_status EQUAL 0 AND tarn_git_top)
    file(REAL_PATH "${tarn_git_top}" tarn_git_top)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" tarn_source_top)
  endif()
  if(tarn_git_status EQUAL 0 AND tarn_git_top STREQUAL tarn_source_top)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --match v${PROJECT_VERSION}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE tarn_describe
      RESULT_VARIABLE tarn_describe_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(tarn_describe_status EQUAL 0 AND tarn_describe MATCHES "-([0-9]+)-g([0-9a-f]+)$")
      if(NOT CMAKE_MATCH_1 EQUAL 0)
        set(TARN_VERSION "${PROJECT_VERSION}+${CMAKE_MATCH_1}.g${CMAKE_MATCH_2}")
      endif()
    else()
      set(TARN_VERSION "${PROJECT_VERSION}+g${tarn_commit}")
    endif()
    if(NOT TARN_SOURCE_DATE_EPOCH)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE TARN_SOURCE_DATE_EPOCH
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()

    # Configure again when HEAD moves: HEAD itself (a branch switch or a detached
    # checkout), the branch's ref and the packed refs (a commit, a pull).
    foreach(ref HEAD packed-refs)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${ref}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE tarn_ref_file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND tarn_ref_files ${tarn_ref_file})
    endforeach()
    execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE tarn_branch_ref
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(tarn_branch_ref)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${tarn_branch_ref}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE tarn_ref_file
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      list(APPEND tarn_ref_files ${tarn_ref_file})
    endif()
    foreach(ref_file ${tarn_ref_files})
      if(NOT IS_ABSOLUTE "${ref_file}")
        set(ref_file "${PROJECT_SOURCE_DIR}/${ref_file}")
      endif()
      if(EXISTS "${ref_file}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ref_file}")
      endif()
    endforeach()
  endif()
endif()
if(NOT TARN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  string(TIMESTAMP TARN_SOURCE_DATE_EPOCH "%s" UTC)
endif()
message(STATUS "Tarn version ${TARN_VERSION}")
