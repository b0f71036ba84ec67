# Run at build time for each folder of the core: fails when a file includes a header of a core
# folder that its library does not link (an include that reaches upwards or sideways).
#   cmake -DFOLDER=engine -DALLOWED=base,link,store -DDIR=<core> -DSTAMP=<file> -P layers.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" allowed "${ALLOWED}")
list(APPEND allowed ${FOLDER})
file(GLOB files ${DIR}/${FOLDER}/*.cpp ${DIR}/${FOLDER}/*.hpp)
set(wrong "")
foreach(file ${files})
  file(STRINGS ${file} includes REGEX "^#include \"core/[a-z_]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"core/([a-z_]+)/.*" "\\1" used "${line}")
    if(NOT used IN_LIST allowed)
      file(RELATIVE_PATH name ${DIR} ${file})
      string(APPEND wrong "\n  core/${name}: ${line}")
    endif()
  endforeach()
endforeach()
if(wrong)
  list(JOIN allowed ", " names)
  message(FATAL_ERROR "core/${FOLDER} may include only core/{${names}}:${wrong}")
endif()
file(TOUCH ${STAMP})
