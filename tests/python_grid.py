"""Overlapping decomposition of the five-point Laplacian on an Nx x Ny grid (Dirichlet outside), for the
Python binding's tests: the global matrix as a dense reference, and each process's subdomain in strips of grid
rows grown by `overlap` rows into the neighbours."""
import numpy as np


def global_matrix(nx, ny):
    """Dense 4 on the diagonal, -1 between grid neighbours; point (i, j) is unknown j nx + i."""
    n = nx * ny
    a = np.zeros((n, n))
    for j in range(ny):
        for i in range(nx):
            k = j * nx + i
            a[k, k] = 4
            for di, dj in ((-1, 0), (1, 0), (0, -1), (0, 1)):
                if 0 <= i + di < nx and 0 <= j + dj < ny:
                    a[k, (j + dj) * nx + i + di] = -1
    return a


def csr(dense):
    """Row starts, column indices and values of the nonzero entries of a dense matrix."""
    rows, cols = np.nonzero(dense)
    starts = np.searchsorted(rows, np.arange(dense.shape[0] + 1))
    return starts.astype(np.intc), cols.astype(np.intc), dense[rows, cols]


class Strip:
    """Process p's grid rows [ys, ye) and, for the other processes, the local indices it shares with each."""

    def __init__(self, nx, ny, overlap, p, size):
        self.nx, self.ny = nx, ny
        bounds = [(max(ny * q // size - overlap, 0), min(ny * (q + 1) // size + overlap, ny)) for q in range(size)]
        self.ys, self.ye = bounds[p]
        self.unknowns = np.arange(self.ys * nx, self.ye * nx)  # global indices, increasing
        self.n = self.unknowns.size
        self.neighbors, self.connectivity = [], []
        for q, (ys, ye) in enumerate(bounds):
            low, high = max(ys, self.ys), min(ye, self.ye)
            if q != p and low < high:  # the common rows, in increasing global order on both sides
                self.neighbors.append(q)
                self.connectivity.append(list(range((low - self.ys) * nx, (high - self.ys) * nx)))

    def weights(self):
        """Own weights before the multiplicity scaling: 0 on the grid rows at a cut, whose local rows miss a
        coupling, 1 elsewhere, so that every weighted row is a row of the global matrix."""
        d = np.ones((self.ye - self.ys, self.nx))
        if self.ys > 0:
            d[0] = 0
        if self.ye < self.ny:
            d[-1] = 0
        return d.reshape(-1)

    def dirichlet(self, a):
        """The local matrix: the global rows and columns of the strip."""
        return a[np.ix_(self.unknowns, self.unknowns)]

    def neumann(self):
        """The strip's own part of the operator: grid edges inside the strip and the Dirichlet terms of the
        physical boundary only, so cut edges contribute nothing. Symmetric positive definite, since every strip
        touches the left and right sides of the grid."""
        nx = self.nx
        a = np.zeros((self.n, self.n))
        for j in range(self.ys, self.ye):
            for i in range(nx):
                k = (j - self.ys) * nx + i
                for di, dj in ((-1, 0), (1, 0), (0, -1), (0, 1)):
                    ii, jj = i + di, j + dj
                    if not (0 <= ii < nx and 0 <= jj < self.ny):
                        a[k, k] += 1  # the physical boundary
                    elif self.ys <= jj < self.ye:
                        a[k, k] += 1
                        a[k, (jj - self.ys) * nx + ii] = -1
        return a

    def to_global(self, local, weights):
        """The weighted local values placed in a global vector of zeros (one column per row of local)."""
        local = np.atleast_2d(local)
        out = np.zeros((local.shape[0], self.nx * self.ny))
        out[:, self.unknowns] = local * weights
        return out
