/* Linker script for the UEFI images: every output section starts on a
   32-byte boundary and the sections follow each other, so that after
   pe_flatten each byte's file offset equals its offset from the image base.
   Zero-initialised data comes last, in .bss, which has no file bytes.
   Symbols ImageBase and _DYNAMIC are what gnu-efi's crt0 and _relocate use. */
OUTPUT_FORMAT("elf64-x86-64", "elf64-x86-64", "elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)
SECTIONS
{
  . = 0;
  ImageBase = .;
  /* Room for the PE headers. */
  . = 0x400;
  .text : ALIGN(32)
  {
    _text = .;
    *(.text)
    *(.text.*)
    *(.gnu.linkonce.t.*)
    . = ALIGN(32);
  }
  _etext = .;
  _text_size = . - _text;
  /* The base relocation directory is sized by this section: no padding. */
  .reloc : ALIGN(32) { *(.reloc) }
  .data : ALIGN(32)
  {
    _data = .;
    *(.rodata*)
    *(.got.plt)
    *(.got)
    *(.data*)
    *(.sdata)
    *(.rel.local)
    . = ALIGN(32);
  }
  _edata = .;
  _data_size = . - _etext;
  .dynamic : ALIGN(32) { *(.dynamic) . = ALIGN(32); }
  .rela : ALIGN(32) { *(.rela.text*) *(.rela.data*) *(.rela.got) *(.rela.stab) . = ALIGN(32); }
  .dynsym : ALIGN(32) { *(.dynsym) . = ALIGN(32); }
  /* Zero-initialised data, last in the image: no bytes in the file, the
     loader zero-fills it. */
  .bss : ALIGN(32)
  {
    *(.sbss)
    *(.scommon)
    *(.dynbss)
    *(.bss)
    *(.bss.*)
    *(COMMON)
    . = ALIGN(32);
  }
  /* Not copied into the PE file. */
  .dynstr : ALIGN(32) { *(.dynstr) . = ALIGN(32); }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .note.gnu.build-id : { *(.note.gnu.build-id) }
  .ignored.reloc : { *(.rela.reloc) *(.eh_frame) *(.note.GNU-stack) }
  .comment 0 : { *(.comment) }
}
