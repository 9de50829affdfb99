# The fuzz targets and the libraries that each needs. fuzz/CMakeLists.txt
# builds them as libFuzzer programs (clang); the main build's tests build them
# as replay programs of their seed corpus (fuzz/replay/). Each target NAME is
# built from fuzz/NAME.cpp; its seeds lie in fuzz/corpus/<NAME without fuzz_>/.
fuzz_target(fuzz_confinement LIBS updater_trust)
fuzz_target(fuzz_document LIBS updater_config)
fuzz_target(fuzz_gzip LIBS updater_engine)
fuzz_target(fuzz_ini LIBS updater_config)
fuzz_target(fuzz_ed25519 LIBS updater_trust updater_ed25519_gcrypt OpenSSL::Crypto)
fuzz_target(fuzz_manifest_entry LIBS updater_engine)
fuzz_target(fuzz_release_metadata LIBS updater_engine)
fuzz_target(fuzz_chunk_list LIBS updater_engine)
