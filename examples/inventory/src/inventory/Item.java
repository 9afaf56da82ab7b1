package inventory;

public class Item {
    private final String name;
    private final Category category;
    private final long priceCents;

    public Item(String name, Category category, long priceCents) {
        this.name = name;
        this.category = category;
        this.priceCents = priceCents;
    }

    public String name() {
        return name;
    }

    public long priceCents() {
        return priceCents;
    }
}
