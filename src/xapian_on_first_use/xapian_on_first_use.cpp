// Xapian, opened on the program's first call into it instead of linked: a linked Xapian costs every
// start of the command line most of its symbol binding, and only searching and indexing use it.
// Each function the program calls (xapian_functions.hpp) is a stub here that jumps through its own
// slot; an empty slot sends the first call to xapian_first_call, which opens the library, fills
// every slot and goes on to the function with the caller's registers as they were. The stubs are
// hidden, so the library's own calls never come back through them.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/opened_library.hpp"
#include "xapian_on_first_use/xapian_functions.hpp"

// clang-format off
#define NUVREL_XAPIAN_STUB(name)                                                   \
    asm(".pushsection .text." #name ",\"ax\",@progbits\n"                          \
        ".globl " #name "\n"                                                       \
        ".hidden " #name "\n"                                                      \
        ".type " #name ", @function\n"                                             \
        #name ":\n"                                                                \
        "  movq " #name ".slot(%rip), %r11\n"                                      \
        "  testq %r11, %r11\n"                                                     \
        "  jz 1f\n"                                                                \
        "  jmp *%r11\n"                                                            \
        "1:\n"                                                                     \
        "  leaq " #name ".entry(%rip), %r11\n"                                     \
        "  pushq %r11\n"                                                           \
        "  jmp nuvrel_xapian_first_call\n"                                         \
        ".size " #name ", .-" #name "\n"                                           \
        ".popsection\n"                                                            \
        ".pushsection .bss." #name ".slot,\"aw\",@nobits\n"                        \
        ".balign 8\n"                                                              \
        #name ".slot: .zero 8\n"                                                   \
        ".popsection\n"                                                            \
        ".pushsection .rodata." #name ".text,\"a\",@progbits\n"                    \
        #name ".text: .asciz \"" #name "\"\n"                                      \
        ".popsection\n"                                                            \
        ".pushsection .data.rel.ro." #name ".entry,\"aw\",@progbits\n"             \
        ".balign 8\n"                                                              \
        #name ".entry: .quad " #name ".slot, " #name ".text\n"                     \
        ".popsection\n"                                                            \
        ".pushsection nuvrel_xapian_entries,\"aw\",@progbits\n"                    \
        ".balign 8\n"                                                              \
        ".quad " #name ".entry\n"                                                  \
        ".popsection\n");
NUVREL_XAPIAN_FUNCTIONS(NUVREL_XAPIAN_STUB)

// The first call: on the stack the stub's entry, then the caller's return address. The argument
// registers (and %rax, the vector count of a variadic call) are kept across the opening.
asm(".pushsection .text.nuvrel_xapian_first_call,\"ax\",@progbits\n"
    ".type nuvrel_xapian_first_call, @function\n"
    "nuvrel_xapian_first_call:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  pushq %rdi\n"
    "  pushq %rsi\n"
    "  pushq %rdx\n"
    "  pushq %rcx\n"
    "  pushq %r8\n"
    "  pushq %r9\n"
    "  pushq %rax\n"
    "  subq $128, %rsp\n"
    "  movdqu %xmm0, 0(%rsp)\n"
    "  movdqu %xmm1, 16(%rsp)\n"
    "  movdqu %xmm2, 32(%rsp)\n"
    "  movdqu %xmm3, 48(%rsp)\n"
    "  movdqu %xmm4, 64(%rsp)\n"
    "  movdqu %xmm5, 80(%rsp)\n"
    "  movdqu %xmm6, 96(%rsp)\n"
    "  movdqu %xmm7, 112(%rsp)\n"
    "  movq 8(%rbp), %rdi\n"
    "  call nuvrel_xapian_resolve\n"
    "  movq %rax, %r11\n"
    "  movdqu 0(%rsp), %xmm0\n"
    "  movdqu 16(%rsp), %xmm1\n"
    "  movdqu 32(%rsp), %xmm2\n"
    "  movdqu 48(%rsp), %xmm3\n"
    "  movdqu 64(%rsp), %xmm4\n"
    "  movdqu 80(%rsp), %xmm5\n"
    "  movdqu 96(%rsp), %xmm6\n"
    "  movdqu 112(%rsp), %xmm7\n"
    "  addq $128, %rsp\n"
    "  popq %rax\n"
    "  popq %r9\n"
    "  popq %r8\n"
    "  popq %rcx\n"
    "  popq %rdx\n"
    "  popq %rsi\n"
    "  popq %rdi\n"
    "  popq %rbp\n"
    "  addq $8, %rsp\n"
    "  jmp *%r11\n"
    ".size nuvrel_xapian_first_call, .-nuvrel_xapian_first_call\n"
    ".popsection\n");

// The one Xapian datum the program names: the sort key maker's type, the base of its own. Its own
// copy, laid out as the compiler lays out a class with one public base; type names compare equal.
asm(".pushsection .rodata.nuvrel_xapian_type_names,\"a\",@progbits\n"
    "nuvrel_xapian_keymaker_name: .asciz \"N6Xapian8KeyMakerE\"\n"
    "nuvrel_xapian_base_name: .asciz \"N6Xapian8Internal18opt_intrusive_baseE\"\n"
    ".popsection\n"
    ".pushsection .data.rel.ro.nuvrel_xapian_types,\"aw\",@progbits\n"
    ".balign 8\n"
    ".globl _ZTIN6Xapian8KeyMakerE\n"
    ".hidden _ZTIN6Xapian8KeyMakerE\n"
    ".type _ZTIN6Xapian8KeyMakerE, @object\n"
    ".size _ZTIN6Xapian8KeyMakerE, 24\n"
    "_ZTIN6Xapian8KeyMakerE:\n"
    "  .quad _ZTVN10__cxxabiv120__si_class_type_infoE+16\n"
    "  .quad nuvrel_xapian_keymaker_name\n"
    "  .quad nuvrel_xapian_base_type\n"
    "nuvrel_xapian_base_type:\n"
    "  .quad _ZTVN10__cxxabiv117__class_type_infoE+16\n"
    "  .quad nuvrel_xapian_base_name\n"
    ".popsection\n");
// clang-format on

namespace {

struct Entry {
    void** slot;
    const char* name;
};

}  // namespace

extern "C" {
extern const Entry* const __start_nuvrel_xapian_entries[];
extern const Entry* const __stop_nuvrel_xapian_entries[];

__attribute__((visibility("hidden"), used)) void* nuvrel_xapian_resolve(const Entry* entry) noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        nuvrel::platform::OpenedLibrary so("libxapian.so.30");
        for (const Entry* const* e = __start_nuvrel_xapian_entries; e != __stop_nuvrel_xapian_entries; ++e) {
            void* fn = nullptr;
            so.bind(fn, (*e)->name);
            if (!so.problem().empty()) break;
            __atomic_store_n((*e)->slot, fn, __ATOMIC_RELEASE);
        }
        if (!so.problem().empty()) {
            // Nothing can stand in for the call: the program cannot go on.
            std::fflush(stdout);
            std::fprintf(stderr, "Error: the search library cannot be used: %s\n", so.problem().c_str());
            std::_Exit(1);
        }
    });
    return __atomic_load_n(entry->slot, __ATOMIC_ACQUIRE);
}
}
