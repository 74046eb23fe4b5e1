#pragma once

namespace orvik::test
{

// How many C++ exceptions this process has thrown so far, on any thread. A test that calls it
// links the counting hook into its executable; every throw then passes through that hook.
long ThrownSoFar();

} // namespace orvik::test
