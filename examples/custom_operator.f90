! Interface of libquorl_fortran. The operator arguments are procedure pointers: through this explicit
! interface the compiler passes the address of the pointer, which the library reads. Strings end with char(0).
module quorl
    implicit none
    abstract interface
        subroutine quorl_operator(n, x, y, mu)
            integer, intent(in) :: n, mu
            double precision, intent(in) :: x(max(n, 0), mu)
            double precision, intent(out) :: y(max(n, 0), mu)
        end subroutine quorl_operator
    end interface
    interface
        integer function quorlparseconfig(name)
            character(len=*), intent(in) :: name
        end function quorlparseconfig
        subroutine quorloptionremove(name)
            character(len=*), intent(in) :: name
        end subroutine quorloptionremove
        integer function quorlcustomoperatorsolve(n, mv, precond, b, x, mu, comm)
            import :: quorl_operator
            integer, intent(in) :: n, mu, comm
            procedure(quorl_operator), pointer, intent(in) :: mv, precond
            double precision, intent(in) :: b(*)
            double precision, intent(inout) :: x(*)
        end function quorlcustomoperatorsolve
    end interface
end module quorl

! Every process holds an independent tridiagonal block: row i of rank r has the diagonal n*r + i and, away
! from the first and last rows, 0.5 to its left and 1.5 to its right. Preconditioner: the diagonal.
module custom_operator
    use mpi
    implicit none
    integer, parameter :: int64 = selected_int_kind(18)
contains
    ! Diagonal entry of row i on the process of the given rank (64-bit, so n times the rank cannot overflow).
    double precision function diagonal(n, rank, i)
        integer, intent(in) :: n, rank, i
        diagonal = dble(int(n, int64) * rank + i)
    end function diagonal

    subroutine mv(n, x, y, mu)
        integer, intent(in) :: n, mu
        double precision, intent(in) :: x(max(n, 0), mu)
        double precision, intent(out) :: y(max(n, 0), mu)
        integer :: i, j, rank, ierr
        call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
        if (n < 1) return
        do j = 1, mu
            y(1, j) = diagonal(n, rank, 1) * x(1, j)
            do i = 2, n - 1
                y(i, j) = diagonal(n, rank, i) * x(i, j) + 0.5d0 * x(i - 1, j) + 1.5d0 * x(i + 1, j)
            end do
            y(n, j) = diagonal(n, rank, n) * x(n, j)
        end do
    end subroutine mv

    subroutine precond(n, x, y, mu)
        integer, intent(in) :: n, mu
        double precision, intent(in) :: x(max(n, 0), mu)
        double precision, intent(out) :: y(max(n, 0), mu)
        integer :: i, j, rank, ierr
        call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
        do j = 1, mu
            do i = 1, n
                y(i, j) = x(i, j) / diagonal(n, rank, i)
            end do
        end do
    end subroutine precond
end module custom_operator

program custom_operator_example
    use, intrinsic :: iso_fortran_env, only: error_unit
    use mpi
    use quorl
    use custom_operator
    implicit none
    ! The right-hand sides are counted in 16 bits by the library.
    integer, parameter :: max_rhs = 65535
    integer, parameter :: unread = -huge(0)
    procedure(quorl_operator), pointer :: mv_pointer, precond_pointer
    double precision, allocatable :: rhs(:, :), sol(:, :)
    integer :: sizes(2) ! n, then mu: broadcast as one array
    integer :: rank, ierr, status, it

    call MPI_Init(ierr)
    call MPI_Comm_rank(MPI_COMM_WORLD, rank, ierr)
    mv_pointer => mv
    precond_pointer => precond

    ! Rank 0 reads and checks the sizes; a refusal travels as a negative n, so every process stops.
    if (rank == 0) then
        write (*, *) "Enter the size of the local matrices and then the number of right-hand sides:"
        ! A list-directed read leaves a null value (", 3" or "5 /") untouched: it stays at the mark.
        sizes = unread
        read (*, *, iostat=status) sizes
        if (status /= 0 .or. any(sizes == unread)) then
            write (error_unit, '(a)') "Error: expected two integers, the size of the local matrices " // &
                "and the number of right-hand sides"
            sizes = -1
        else if (sizes(1) < 0) then
            write (error_unit, '(a, i0, a)') "Error: the size of the local matrices must not be negative (", &
                sizes(1), ")"
        else if (sizes(2) < 1 .or. sizes(2) > max_rhs) then
            write (error_unit, '(a, i0, a, i0, a)') "Error: the number of right-hand sides must lie " // &
                "between 1 and ", max_rhs, " (", sizes(2), ")"
            sizes(1) = -1
        end if
    end if
    call MPI_Bcast(sizes, 2, MPI_INTEGER, 0, MPI_COMM_WORLD, ierr)
    if (sizes(1) < 0) then
        call MPI_Finalize(ierr)
        stop 1, quiet = .true.
    end if

    allocate (rhs(sizes(1), sizes(2)), sol(sizes(1), sizes(2)), stat=status)
    if (status /= 0) then
        write (error_unit, '(a, i0)') "Error: cannot allocate the vectors on rank ", rank
        call MPI_Abort(MPI_COMM_WORLD, 1, ierr)
    end if
    ! A missing file only costs the library's warning: the solve runs with the defaults.
    status = quorlparseconfig("quorl_f90.cfg" // char(0))
    if (rank /= 0) call quorloptionremove("verbosity" // char(0))
    call random_number(rhs)
    call random_number(sol)
    it = quorlcustomoperatorsolve(sizes(1), mv_pointer, precond_pointer, rhs, sol, sizes(2), MPI_COMM_WORLD)
    if (rank == 0) write (*, *) "Number of iterations: ", it
    deallocate (rhs, sol)
    call MPI_Finalize(ierr)
    ! A negative count is a solve the library refused.
    if (it < 0) stop 1, quiet = .true.
end program custom_operator_example
