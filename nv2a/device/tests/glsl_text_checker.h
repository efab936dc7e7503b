// Checks that generated GLSL texts compile: each distinct text is compiled
// in-process the way the renderer compiles it, then by glslangValidator, and
// the renderer's SPIR-V by spirv-val, on four workers.
#pragma once

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/device/nv2a_glsl.h"
#include "nv2a/vulkan/renderer.h"
#include "tests/kit/temp_dir.h"

// The text of a generator's result; drops the reference.
inline std::string take_text(PGRAPHShaderText* t) {
  // The copy must be made before the unref, because the text may be released together with its
  // last reference.
  std::string s = pgraph_shader_text_str(t);
  pgraph_shader_text_unref(t);
  return s;
}

class TextChecker {
 public:
  explicit TextChecker(int stage) : stage_(stage) {}
  void add(const std::string& text, const std::string& label) {
    // A text that was already seen is dropped along with its label, so a failure is reported under
    // the label the text first came with, and size() counts distinct texts.
    if (seen_.insert(text).second) items_.push_back({text, label});
  }
  size_t size() const { return items_.size(); }

  // The labels of the texts that failed, with the tools' output.
  std::vector<std::string> run() {
    pgraph_vk_init_glsl_compiler();
    pgraph_vk_shader_cache_set_dir(nullptr);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++) {
      workers.emplace_back([&] {
        // Each worker claims an index with fetch_add, so no item is checked twice. The workers
        // read items_ without the lock, so add() must not be called while run() is active.
        for (size_t i; (i = next.fetch_add(1)) < items_.size();) check(i);
      });
    }
    // The join has to come before the compiler is finalized and before failures_ is read without
    // its lock.
    for (std::thread& t : workers) t.join();
    pgraph_vk_finalize_glsl_compiler();
    return failures_;
  }

 private:
  struct Item {
    std::string text, label;
  };
  void fail(const std::string& what) {
    // Failures are stored in the order the workers reach them, so their order can differ between
    // runs.
    std::lock_guard<std::mutex> lk(lock_);
    failures_.push_back(what);
  }
  const char* extension() const {
    switch (stage_) {
      case NV2A_GLSL_STAGE_VERTEX: return ".vert";
      case NV2A_GLSL_STAGE_GEOMETRY: return ".geom";
      case NV2A_GLSL_STAGE_COMPUTE: return ".comp";
      default: return ".frag";
    }
  }
  void check(size_t i) {
    const Item& item = items_[i];
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(stage_, item.text.c_str());
    if (!spv) {
      fail(item.label + ": in-process compile failed\n" + item.text);
      return;
    }
    // The item index makes the file names unique, which lets the four workers share one directory.
    const std::string base = dir_ / std::to_string(i);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // validator opens it.
    std::ofstream(base + extension()) << item.text;
    std::ofstream(base + ".spv", std::ios::binary)
        .write(reinterpret_cast<const char*>(spv->data), static_cast<std::streamsize>(spv->len));
    nv2a_spirv_free(spv);
    // glslangValidator writes to .gv.spv so that it does not overwrite the renderer's .spv, which
    // spirv-val reads. The && makes the status nonzero if either tool fails, and a tool the shell
    // cannot find counts as a failure too.
    const std::string cmd = "glslangValidator -V --target-env vulkan1.3 -o " + base + ".gv.spv " +
                            base + extension() + " > " + base + ".log 2>&1 && spirv-val --target-env vulkan1.3 " +
                            base + ".spv >> " + base + ".log 2>&1";
    if (system(cmd.c_str()) != 0) {
      std::ifstream log(base + ".log");
      fail(item.label + ":\n" + std::string(std::istreambuf_iterator<char>(log), {}));
    }
  }

  int stage_;
  testkit::TempDir dir_;
  std::set<std::string> seen_;
  std::vector<Item> items_;
  std::mutex lock_;
  std::vector<std::string> failures_;
};
