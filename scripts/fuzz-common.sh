# The fuzz targets and their build (build/fuzz, clang-19 with libFuzzer, ASan and UBSan); sourced.
fuzz_targets=(config_fuzzer enroll_reply_fuzzer disk_list_fuzzer start_request_fuzzer png_icon_fuzzer
              path_clean_fuzzer server_request_fuzzer writer_arguments_fuzzer writer_message_fuzzer
              config_save_request_fuzzer image_decoder_fuzzer
              image_manifest_fuzzer download_record_fuzzer)

# Flags of one target beyond the common ones: the server target runs threads of its own (leak checks
# per input would count their work as leaks) and is slower per input.
fuzz_flags() {
  case $1 in
    server_request_fuzzer) echo "-detect_leaks=0 -timeout=10" ;;
    *) echo "-timeout=10" ;;
  esac
}

fuzz_build() {
  cmake -S "$here" -B "$here/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DKELVO_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null &&
    cmake --build "$here/build/fuzz" --target "${fuzz_targets[@]}" -j "${FUZZ_JOBS:-2}"
}

# Reads a libFuzzer log: "EXECS CRASHES".
fuzz_numbers() {
  awk '
    /stat::number_of_executed_units:/ { execs = $2 }
    /^#[0-9]+: cov:/ { for (i = 1; i <= NF; i++) if ($i == "oom/timeout/crash:") { split($(i + 1), f, "/"); crashes = f[1] + f[2] + f[3] } sub(/^#/, "", $1); sub(/:$/, "", $1); forkexecs = $1 }
    /^#[0-9]+\t(DONE|pulse|NEW|REDUCE|INITED)/ { n = $1; sub(/^#/, "", n); if (n + 0 > last) last = n + 0 }
    /ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property failed|SUMMARY: libFuzzer/ { direct = 1 }
    END {
      if (execs == "") execs = (forkexecs != "" ? forkexecs : last + 0)
      if (crashes == "") crashes = direct ? 1 : 0
      print execs + 0, crashes + 0
    }' "$1"
}
