package inventory;

import java.util.ArrayList;
import java.util.List;

/** Holds the items of one store, up to a fixed capacity. */
public class Inventory {
    private final int capacity;
    private final List<Item> items = new ArrayList<>();

    public Inventory(int capacity) {
        this.capacity = capacity;
    }

    public boolean add(Item item) {
        if (items.size() >= capacity) {
            return false;
        }
        items.add(item);
        return true;
    }

    public int count() {
        return items.size();
    }

    public static Inventory empty() {
        return new Inventory(0);
    }
}
