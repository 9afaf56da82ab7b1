package inventory;

public enum Category {
    BOOKS,
    GAMES,
    TOOLS;

    public boolean isDigital() {
        return this == GAMES;
    }
}
