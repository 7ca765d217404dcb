// The driver is a shared object that its host may unload while the pool's threads, started on
// the driver's behalf, live on. This test is not linked with the layer; only the fixture is.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

TEST(Unload, LayerStaysMappedAfterItsLoaderIsUnloaded) {
  ASSERT_EQ(dlopen("libpelkin_dispatch.so", RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the test must not load the layer itself";
  void* fixture = dlopen(PELKIN_UNLOAD_FIXTURE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(fixture, nullptr) << dlerror();
  auto run = reinterpret_cast<int (*)()>(dlsym(fixture, "pelkin_unload_fixture_run"));
  ASSERT_NE(run, nullptr) << dlerror();
  EXPECT_EQ(run(), 100);
  ASSERT_EQ(dlclose(fixture), 0);
  // Its idle pool threads and the timer thread still sleep in the layer's code.
  void* layer = dlopen("libpelkin_dispatch.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(layer, nullptr) << "the layer was unmapped under its running threads";
  if (layer != nullptr) dlclose(layer);
}

}  // namespace
