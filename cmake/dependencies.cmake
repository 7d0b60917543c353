# Third-party libraries, each as an imported target the subsystem folders link.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8 libpcre2-16)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)

if(NOT PIMLET_LLAMA_PREFIX OR NOT EXISTS "${PIMLET_LLAMA_PREFIX}/include/llama.h")
  message(FATAL_ERROR "PIMLET_LLAMA_PREFIX must name the llama.cpp prefix made by scripts/setup")
endif()
if(NOT PIMLET_ORT_PREFIX OR NOT EXISTS "${PIMLET_ORT_PREFIX}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "PIMLET_ORT_PREFIX must name the ONNX Runtime prefix made by scripts/setup")
endif()

function(pimlet_import_shared name prefix lib)
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${prefix}/lib/${lib}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include")
endfunction()
pimlet_import_shared(pimlet::ggml_base "${PIMLET_LLAMA_PREFIX}" libggml-base.so)
pimlet_import_shared(pimlet::ggml "${PIMLET_LLAMA_PREFIX}" libggml.so)
pimlet_import_shared(pimlet::llama "${PIMLET_LLAMA_PREFIX}" libllama.so)
pimlet_import_shared(pimlet::mtmd "${PIMLET_LLAMA_PREFIX}" libmtmd.so)
set_property(TARGET pimlet::ggml APPEND PROPERTY INTERFACE_LINK_LIBRARIES pimlet::ggml_base)
set_property(TARGET pimlet::llama APPEND PROPERTY INTERFACE_LINK_LIBRARIES pimlet::ggml)
set_property(TARGET pimlet::mtmd APPEND PROPERTY INTERFACE_LINK_LIBRARIES pimlet::llama)
pimlet_import_shared(pimlet::onnxruntime "${PIMLET_ORT_PREFIX}" libonnxruntime.so)

# The shared libraries live in the set-up cache; the programs find them there.
set(CMAKE_BUILD_RPATH "${PIMLET_LLAMA_PREFIX}/lib;${PIMLET_ORT_PREFIX}/lib")

# miniaudio.h from the llama.cpp bundle: its WAV, FLAC and MP3 decoders read the voice prompts.
add_library(pimlet_miniaudio INTERFACE)
target_include_directories(pimlet_miniaudio SYSTEM INTERFACE "${PIMLET_LLAMA_PREFIX}/share/vendor")
add_library(pimlet::miniaudio ALIAS pimlet_miniaudio)
