#!/usr/bin/env python3
# The scheduled-sales draws, worked out independently of the C++ generator: a PCG32 written from
# the published reference's rules, checked against its seed-42 sequence-54 outputs, then the
# bounded draws over the eligible lists of the 448-parcel layout in the order A, B, C.
# Its output is kept in ParcelSalesTest.cpp.
M=(1<<64)-1
class PCG32:
    def __init__(s, seed, seq):
        s.state=0; s.inc=((seq<<1)|1)&M
        s.next(); s.state=(s.state+seed)&M; s.next()
    def next(s):
        old=s.state; s.state=(old*6364136223846793005+s.inc)&M
        x=(((old>>18)^old)>>27)&0xffffffff; r=old>>59
        return ((x>>r)|(x<<((-r)&31)))&0xffffffff
    def bounded(s,n):
        t=((1<<32)-n)%n
        while True:
            r=s.next()
            if r>=t: return r%n
r=PCG32(42,54); assert [r.next() for _ in range(3)] == [0xa15c02b7, 0x7b47f409, 0xba1d3330]
r=PCG32(42,54); print([hex(r.next()) for _ in range(3)])
r=PCG32(42,1); B=list(range(1386,1414)); C=list(range(90,426)); print(B[r.bounded(len(B))], C[r.bounded(len(C))])
r=PCG32(42,1); A=list(range(1320,1386)); print(A[r.bounded(len(A))], B[r.bounded(len(B))], C[r.bounded(len(C))])
# After all three expired and 1400 was sold:
r=PCG32(42,1); B2=[b for b in B if b!=1400]; print(A[r.bounded(len(A))], B2[r.bounded(len(B2))], C[r.bounded(len(C))])
