// Arrays, and the CF type callbacks shared with dictionaries.
#include <CoreFoundation/CFArray.h>

#include <algorithm>
#include <cstdio>

#include "Collections.h"
#include "StringObject.h"

using pelkin::cf::Cast;

namespace pelkin::cf {

// These five match the signatures of the collection callbacks. The allocator argument is dropped,
// and the work goes to the generic CF functions, so they suit only values that are CF objects.
const void* RetainValue(CFAllocatorRef, const void* value) { return CFRetain(value); }
void ReleaseValue(CFAllocatorRef, const void* value) { CFRelease(value); }
CFStringRef CopyValueDescription(const void* value) { return CFCopyDescription(value); }
Boolean EqualValues(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode HashValue(const void* value) { return CFHash(value); }

// The standard describe callback is recognised by its address and bypassed, because the callback
// signature has no room for the nesting depth. Any other callback returns a string that is
// released here once its text has been appended. Without a callback only the pointer is printed.
void DescribeHeld(std::string& out, const void* value, CFStringRef (*describe)(const void*), int depth) {
  if (describe == &CopyValueDescription) {
    DescribeValue(out, value, true, depth);
  } else if (describe != nullptr) {
    CFStringRef text = describe(value);
    out += TextOf(text);
    CFRelease(text);
  } else {
    char pointer[32];
    snprintf(pointer, sizeof pointer, "<%p>", value);
    out += pointer;
  }
}

}  // namespace pelkin::cf

namespace {

// Null for an immutable array as well as for a failed cast, so every mutator below leaves such an
// array untouched without reporting anything.
PelkinCFArray* MutableArray(CFMutableArrayRef array) {
  auto* a = pelkin::cf::CastMutable<PelkinCFArray>(array);
  return a != nullptr && a->is_mutable ? a : nullptr;
}

// The part of range that lies inside the array.
bool ClampRange(const PelkinCFArray& a, CFRange range, size_t& begin, size_t& end) {
  // A negative location or length is refused, while an overlong range is cut. With 5 values,
  // location 3 and length 10 give begin 3 and end 5; location 9 gives begin 5 and end 5, an empty
  // range.
  if (range.location < 0 || range.length < 0) return false;
  const size_t size = a.values.size();
  begin = std::min(static_cast<size_t>(range.location), size);
  // begin is already at most size, so adding the length cannot wrap around size_t.
  end = std::min(begin + static_cast<size_t>(range.length), size);
  return true;
}

// The copy takes over the source's callbacks and holds every value itself, so either array can
// later change or die without affecting the other. The values themselves are not copied deeply.
PelkinCFArray* CopyOf(const PelkinCFArray& source, bool is_mutable) {
  auto* copy = new PelkinCFArray(&source.callbacks, is_mutable);
  copy->values.reserve(source.values.size());
  for (const void* value : source.values) copy->values.push_back(copy->Hold(value));
  return copy;
}

}  // namespace

// The callbacks are copied, so the caller's struct need not outlive the array. A null pointer
// gives an all-null set: values are then kept as bare pointers, neither retained nor released, and
// compared by address.
PelkinCFArray::PelkinCFArray(const CFArrayCallBacks* cb, bool is_mutable_array)
    : Object(kTypeID), callbacks(cb != nullptr ? *cb : CFArrayCallBacks{}), is_mutable(is_mutable_array) {}

PelkinCFArray::~PelkinCFArray() {
  for (const void* value : values) Drop(value);
}

// Store the result, not the argument: a retain callback may return a different pointer from the
// one it was given.
const void* PelkinCFArray::Hold(const void* value) const {
  return callbacks.retain != nullptr ? callbacks.retain(nullptr, value) : value;
}

void PelkinCFArray::Drop(const void* value) const {
  if (callbacks.release != nullptr) callbacks.release(nullptr, value);
}

// Identity is tested first, so a value always matches itself without the callback being asked.
bool PelkinCFArray::Same(const void* a, const void* b) const {
  return a == b || (callbacks.equal != nullptr && callbacks.equal(a, b));
}

// The cast is unchecked, so other must already be known to be an array. Order matters, and this
// array's equal callback decides, not the other's.
bool PelkinCFArray::Equals(const Object& other) const {
  const auto& o = static_cast<const PelkinCFArray&>(other);
  if (values.size() != o.values.size()) return false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!Same(values[i], o.values[i])) return false;
  }
  return true;
}

// Two values a and b give "( a, b )", an empty array gives "( )". Each nested level is described
// with depth one higher.
void PelkinCFArray::Describe(std::string& out, bool, int depth) const {
  out += "(";
  for (size_t i = 0; i < values.size(); ++i) {
    out += i == 0 ? " " : ", ";
    pelkin::cf::DescribeHeld(out, values[i], callbacks.copyDescription, depth + 1);
  }
  out += " )";
}

extern "C" {

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, pelkin::cf::RetainValue, pelkin::cf::ReleaseValue,
                                                pelkin::cf::CopyValueDescription, pelkin::cf::EqualValues};

CFTypeID CFArrayGetTypeID(void) { return PelkinCFArray::kTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
  // A null values pointer is accepted only together with a count of 0.
  if (numValues < 0 || (values == nullptr && numValues > 0)) return nullptr;
  auto* array = new PelkinCFArray(callBacks, false);
  array->values.reserve(static_cast<size_t>(numValues));
  for (CFIndex i = 0; i < numValues; ++i) array->values.push_back(array->Hold(values[i]));
  return array;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray) {
  const auto* a = Cast<PelkinCFArray>(theArray);
  return a == nullptr ? nullptr : CopyOf(*a, false);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
  return new PelkinCFArray(callBacks, true);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef theArray) {
  const auto* a = Cast<PelkinCFArray>(theArray);
  return a == nullptr ? nullptr : CopyOf(*a, true);
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  const auto* a = Cast<PelkinCFArray>(theArray);
  return a == nullptr ? 0 : static_cast<CFIndex>(a->values.size());
}

// The caller gets no reference of its own. Null can mean a bad index or a stored null.
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const auto* a = Cast<PelkinCFArray>(theArray);
  if (a == nullptr || idx < 0 || static_cast<size_t>(idx) >= a->values.size()) return nullptr;
  return a->values[static_cast<size_t>(idx)];
}

void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void** values) {
  const auto* a = Cast<PelkinCFArray>(theArray);
  size_t begin, end;
  if (a == nullptr || values == nullptr || !ClampRange(*a, range, begin, end)) return;
  // The output starts at values[0] whatever the range's location, and nothing is retained for the
  // caller.
  for (size_t i = begin; i < end; ++i) values[i - begin] = a->values[i];
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void* value) {
  const auto* a = Cast<PelkinCFArray>(theArray);
  size_t begin, end;
  if (a == nullptr || !ClampRange(*a, range, begin, end)) return kCFNotFound;
  for (size_t i = begin; i < end; ++i) {
    // The index returned counts from the start of the array, not from the start of the range.
    if (a->Same(a->values[i], value)) return static_cast<CFIndex>(i);
  }
  return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void* value) {
  return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound;
}

void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier, void* context) {
  const auto* a = Cast<PelkinCFArray>(theArray);
  size_t begin, end;
  if (a == nullptr || applier == nullptr || !ClampRange(*a, range, begin, end)) return;
  // The size is checked again on each step because the applier may shrink the array. Values it
  // appends beyond end are not visited.
  for (size_t i = begin; i < end && i < a->values.size(); ++i) applier(a->values[i], context);
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  if (auto* a = MutableArray(theArray)) a->values.push_back(a->Hold(value));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
  auto* a = MutableArray(theArray);
  // An index equal to the count is allowed and appends.
  if (a == nullptr || idx < 0 || static_cast<size_t>(idx) > a->values.size()) return;
  a->values.insert(a->values.begin() + idx, a->Hold(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
  auto* a = MutableArray(theArray);
  if (a == nullptr || idx < 0 || static_cast<size_t>(idx) > a->values.size()) return;
  // The new value is held before the old one is dropped. If both are the same object and the array
  // has its last reference, the reverse order would destroy it before it was stored again.
  const void* held = a->Hold(value);
  if (static_cast<size_t>(idx) == a->values.size()) {
    a->values.push_back(held);  // setting one past the end appends, as the original allows
    return;
  }
  const void* old = a->values[static_cast<size_t>(idx)];
  a->values[static_cast<size_t>(idx)] = held;
  a->Drop(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
  auto* a = MutableArray(theArray);
  if (a == nullptr || idx < 0 || static_cast<size_t>(idx) >= a->values.size()) return;
  const void* old = a->values[static_cast<size_t>(idx)];
  a->values.erase(a->values.begin() + idx);
  // Dropped only after the slot is gone, since a release callback can run other code that looks at
  // this array.
  a->Drop(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
  auto* a = MutableArray(theArray);
  if (a == nullptr) return;
  std::vector<const void*> old;
  // The array is already empty when the first release callback runs, so changes made from there
  // cannot disturb this loop.
  old.swap(a->values);
  for (const void* value : old) a->Drop(value);
}

}  // extern "C"
