find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick QuickControls2 Svg Network)

# veyra_qml_module(NAME <pkg> URI <uri> [DEPS ...]): the static library veyra_<pkg> with its QML
# module (static plugin veyra_<pkg>plugin, imported by Q_IMPORT_QML_PLUGIN(<Uri_Dots>Plugin)).
# The folder's *.qml files are its views (a file whose first line is "pragma Singleton" is a
# singleton), its *.cpp files but *_test.cpp its sources; *_test.cpp join the screens' tests.
function(veyra_qml_module)
  cmake_parse_arguments(M "" "NAME;URI" "DEPS" ${ARGN})
  set(lib veyra_${M_NAME})
  file(GLOB qml RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS *.qml)
  file(GLOB srcs RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS *.cpp *.h)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB assets RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       assets/*.svg assets/*.png assets/*.ttf assets/*.json)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(f ${qml})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${f} first LIMIT_COUNT 1)
    if(first MATCHES "^pragma Singleton")
      set_source_files_properties(${f} PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
    endif()
  endforeach()
  qt_add_library(${lib} STATIC)
  set_target_properties(${lib} PROPERTIES AUTOMOC ON)
  set(extra "")
  if(assets)
    set(extra RESOURCES ${assets})
  endif()
  qt_add_qml_module(${lib}
    URI ${M_URI} VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    QML_FILES ${qml}
    SOURCES ${srcs}
    ${extra})
  target_include_directories(${lib} PUBLIC ${VEYRA_ROOT})
  target_link_libraries(${lib} PUBLIC ${M_DEPS} Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick
    Qt6::QuickControls2 Qt6::Svg Qt6::Network)
  set_property(GLOBAL APPEND PROPERTY VEYRA_SCREENS_TESTS ${tests})
  set_property(GLOBAL APPEND PROPERTY VEYRA_SCREENS_PLUGINS ${lib}plugin)
endfunction()
