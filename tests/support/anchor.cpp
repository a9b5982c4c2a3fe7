// Empty function with external linkage that the support library defines.
void zenlow_test_support_anchor() {}
