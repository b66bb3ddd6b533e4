# Resources of images. A deliverable keeps its resources as source files in its folder: a resource
# script (the format is described atop tools/rescomp/rescomp.cpp) and the PNG files it names. The
# resource compiler turns the scripts of one image into one C++ source that is built into the image and
# exports its resource directory, which LoadBitmapW, LoadIconW, LoadStringW, ... read through the image's
# module handle.
#
# veska_resource_scripts(<library> <script>...)
#     Records the scripts of a library that is linked into images (the control library): every image
#     that names the library in veska_image_resources gets its resources too.
# veska_image_resources(<image> [SCRIPTS <script>...] [FROM <library>...])
#     Builds the image's own scripts and those recorded for the libraries named into the image. Two
#     resources of one type and name, in any of the scripts, fail the build.

function(veska_resource_scripts library)
  set(scripts)
  foreach(script ${ARGN})
    get_filename_component(script ${script} ABSOLUTE)
    list(APPEND scripts ${script})
  endforeach()
  set_property(TARGET ${library} APPEND PROPERTY VESKA_RESOURCE_SCRIPTS ${scripts})
endfunction()

function(veska_image_resources image)
  cmake_parse_arguments(R "" "" "SCRIPTS;FROM" ${ARGN})
  set(scripts)
  foreach(script ${R_SCRIPTS})
    get_filename_component(script ${script} ABSOLUTE)
    list(APPEND scripts ${script})
  endforeach()
  foreach(library ${R_FROM})
    list(APPEND scripts "$<TARGET_PROPERTY:${library},VESKA_RESOURCE_SCRIPTS>")
  endforeach()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${image}_resources.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND rescomp --output ${output} --depfile ${output}.d ${scripts}
    DEPENDS rescomp ${scripts}
    DEPFILE ${output}.d
    COMMAND_EXPAND_LISTS
    COMMENT "Compiling the resources of ${image}")
  target_sources(${image} PRIVATE ${output})
endfunction()
