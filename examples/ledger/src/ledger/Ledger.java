package ledger;

/** Kept on a machine whose editor ends every line with CR LF. */
public class Ledger {
    private long balanceCents;

    public void credit(long cents) {
        balanceCents += cents;
    }

    public long balanceCents() {
        return balanceCents;
    }
}
