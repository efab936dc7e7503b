// vxm_ctx_switch(void** save_sp /* rdi */, void* new_sp /* rsi */), x86-64 SysV.
// Frame left on the old stack, low to high: MXCSR (4), x87 control word (2),
// filler (2), r15, r14, r13, r12, rbx, rbp, return address. No other register
// is touched, so the caller sees an ordinary call that clobbered nothing it
// may keep across calls.
	.text
	.globl	vxm_ctx_switch
	.type	vxm_ctx_switch, @function
	.p2align 4
vxm_ctx_switch:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$8, %rsp
	stmxcsr	(%rsp)
	fnstcw	4(%rsp)
	movq	%rsp, (%rdi)
	movq	%rsi, %rsp
	ldmxcsr	(%rsp)
	fldcw	4(%rsp)
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	vxm_ctx_switch, .-vxm_ctx_switch

	.section .note.GNU-stack,"",@progbits
