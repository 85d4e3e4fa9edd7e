# The JavaScript engine of the PAC scripts, built here from the amalgamated source Debian ships,
# because a PAC script comes from the network and one that never ends must be stoppable: the
# shipped configuration leaves the execution time-out check out, so a copy of it is made with
# the check turned on and pointed at our budget function (proxy/PacScriptEngine.cpp).
# It is compiled as C++ with C++ exceptions for its error throws: the native PAC functions are
# C++, and a longjmp out of them would skip their destructors.

set(VDC_DUKTAPE_SOURCE_DIR /usr/share/duktape CACHE PATH "Folder holding duktape.c, duktape.h and duk_config.h")
foreach(f duktape.c duktape.h duk_config.h)
  if(NOT EXISTS ${VDC_DUKTAPE_SOURCE_DIR}/${f})
    message(FATAL_ERROR "${VDC_DUKTAPE_SOURCE_DIR}/${f} is missing: install the Debian package duktape-dev")
  endif()
endforeach()

set(duktape_dir ${PROJECT_BINARY_DIR}/duktape)
file(READ ${VDC_DUKTAPE_SOURCE_DIR}/duk_config.h duk_config)
set(timeout_on [=[
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) vdc_duk_exec_timeout_check(udata)
#if defined(__cplusplus)
extern "C" {
#endif
/* Answers non-zero once the evaluation running on the heap whose user data this is has used up its time. */
int vdc_duk_exec_timeout_check(void *udata);
#if defined(__cplusplus)
}
#endif]=])
foreach(option DUK_USE_EXEC_TIMEOUT_CHECK DUK_USE_INTERRUPT_COUNTER DUK_USE_CPP_EXCEPTIONS)
  string(FIND "${duk_config}" "#undef ${option}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${VDC_DUKTAPE_SOURCE_DIR}/duk_config.h has no '#undef ${option}' to turn on")
  endif()
endforeach()
string(REPLACE "#undef DUK_USE_EXEC_TIMEOUT_CHECK\n" "${timeout_on}\n" duk_config "${duk_config}")
string(REPLACE "#undef DUK_USE_INTERRUPT_COUNTER\n" "#define DUK_USE_INTERRUPT_COUNTER\n" duk_config "${duk_config}")
string(REPLACE "#undef DUK_USE_CPP_EXCEPTIONS\n" "#define DUK_USE_CPP_EXCEPTIONS\n" duk_config "${duk_config}")
# Written through a copy so that an unchanged configuration does not rebuild the engine.
file(WRITE ${duktape_dir}/duk_config.h.new "${duk_config}")
configure_file(${duktape_dir}/duk_config.h.new ${duktape_dir}/duk_config.h COPYONLY)
configure_file(${VDC_DUKTAPE_SOURCE_DIR}/duktape.h ${duktape_dir}/duktape.h COPYONLY)
# The regular expression matcher runs without the time-out check too: it asks every 65536 steps.
file(READ ${VDC_DUKTAPE_SOURCE_DIR}/duktape.c duktape_source)
set(step_check "if (re_ctx->steps_count >= re_ctx->steps_limit) {")
string(FIND "${duktape_source}" "${step_check}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${VDC_DUKTAPE_SOURCE_DIR}/duktape.c has no regular expression step check to extend")
endif()
string(REPLACE "${step_check}"
  "if (re_ctx->steps_count >= re_ctx->steps_limit || ((re_ctx->steps_count & 0xffffU) == 0U && DUK_USE_EXEC_TIMEOUT_CHECK(re_ctx->thr->heap->heap_udata))) {"
  duktape_source "${duktape_source}")
# So do the built-ins that walk an object's length (indexOf, join, reverse ... on an array-like
# object of ten million elements): the property reads and tests they repeat ask every 65536 calls.
set(walk_check [=[
static thread_local duk_uint32_t vdc_duk_walk_steps = 0;
static void vdc_duk_walk_check(duk_hthread *thr) {
	if ((++vdc_duk_walk_steps & 0xffffU) == 0U && DUK_USE_EXEC_TIMEOUT_CHECK(thr->heap->heap_udata)) {
		DUK_ERROR_RANGE(thr, "execution timeout");
	}
}
]=])
foreach(walker duk_hobject_getprop duk_hobject_hasprop)
  set(signature "DUK_INTERNAL duk_bool_t ${walker}(duk_hthread *thr, duk_tval *tv_obj, duk_tval *tv_key) {")
  string(FIND "${duktape_source}" "${signature}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${VDC_DUKTAPE_SOURCE_DIR}/duktape.c has no ${walker} to extend")
  endif()
  if(walker STREQUAL duk_hobject_getprop)
    string(REPLACE "${signature}" "${walk_check}${signature}\n\tvdc_duk_walk_check(thr);" duktape_source "${duktape_source}")
  else()
    string(REPLACE "${signature}" "${signature}\n\tvdc_duk_walk_check(thr);" duktape_source "${duktape_source}")
  endif()
endforeach()
file(WRITE ${duktape_dir}/duktape.c.new "${duktape_source}")
configure_file(${duktape_dir}/duktape.c.new ${duktape_dir}/duktape.c COPYONLY)

set_source_files_properties(${duktape_dir}/duktape.c PROPERTIES LANGUAGE CXX)
add_library(vdc_duktape STATIC ${duktape_dir}/duktape.c)
target_include_directories(vdc_duktape SYSTEM PUBLIC ${duktape_dir})
# Third-party source: its own warnings are not ours to fix; nothing of it leaves libvdcSdk.so.
target_compile_options(vdc_duktape PRIVATE -w)
set_target_properties(vdc_duktape PROPERTIES CXX_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vdc_duktape PUBLIC m)
